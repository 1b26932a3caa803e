// WebView2.h includes "EventToken.h", the Windows SDK's spelling; mingw-w64
// ships the same declarations as eventtoken.h, which a case-sensitive file
// system does not find under the other name.
#pragma once
#include <eventtoken.h>
