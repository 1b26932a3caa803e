// Microsoft's WebView2.h (the SDK's header, restored by cmake/WebView2Sdk.cmake)
// as the Windows backend and the tests' stand-in engine include it.
//
// Its C binding is used: each interface is a struct whose lpVtbl points at
// a table of function pointers named after the methods. Handlers are such
// tables filled in by the program, which keeps every object plain data
// and lets the stand-in engine serve the very same tables. This needs
// CINTERFACE before any COM header, so include this header first, and only
// from this backend and its tests (from .cpp files, or from this backend's
// headers that need its types, themselves included first): it brings in
// <windows.h>.
#pragma once

#if defined(__unknwn_h__) && !defined(CINTERFACE)
#error "include shell/win32/webview2_sdk.h before any other COM header"
#endif
#ifndef CINTERFACE
#define CINTERFACE
#endif
// Tables handed to COM are constant.
#ifndef CONST_VTABLE
#define CONST_VTABLE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// IUnknown, CoTaskMemFree; WIN32_LEAN_AND_MEAN leaves them out.
#include <objbase.h>

#include <WebView2.h>
