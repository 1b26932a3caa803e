#include "product/identity.h"

// The version comes from project() alone (build_config.h, the executable's
// resources, the manual page; the changelog is checked against it when the
// build is configured). The company names the identifier's second label.
static_assert(!k7m::identity::kVersion.empty());
static_assert(k7m::identity::kCompanyName == "k7m");
