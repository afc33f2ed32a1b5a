// OSVersion: what the running system says about itself, in the shape of the platform's extended
// version record that the crash report describes: a name, a build description, major and minor
// version numbers, a build number and a product type.
//
// On Linux the name is the distribution's (PRETTY_NAME of /etc/os-release, else of
// /usr/lib/os-release; NAME and VERSION when there is no PRETTY_NAME), the numbers are the
// kernel's release ("6.1.0-18-amd64" gives 6, 1 and 0), the build description is the kernel's
// version text (uname) and the product type is a workstation (1) unless the distribution calls
// its variant a server (VARIANT_ID containing "server": 3). Read at each call; reentrant.
#pragma once

#include "platform/rtl/Types.h"

namespace vt {

struct TOSVersionInfo {
  String SystemName;   // "Linux"
  String VersionName;  // "Debian GNU/Linux 12 (bookworm)"; empty when the system does not say
  String CSDVersion;   // "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"
  int Major = 0;
  int Minor = 0;
  int Build = 0;
  int ProductType = 1;  // 1 workstation, 2 domain controller, 3 server
};

TOSVersionInfo GetOSVersionInfo();

}  // namespace vt
