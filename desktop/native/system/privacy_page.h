// Mask content that shows the embedded privacy page (zvr://app/privacy.html) in the program's
// profile. For PrivacyMask(make_privacy_page_factory()) once the application has started.
#pragma once

#include "system/privacy_window.h"

namespace zvr::desktop {

PrivacyMask::ContentFactory make_privacy_page_factory();

}  // namespace zvr::desktop
