#pragma once
#include <string>

#include "platform/permissions.h"

namespace mc {

// Grants on an X11 desktop.
//  - Accessibility trust: the X display answers and has the XTest extension (synthetic keys),
//    and the accessibility bus (AT-SPI) can be reached on the session bus.
//  - Input monitoring: read and write access to every hidraw node of the attached receivers.
//    With no receiver attached there is nothing to test: access counts as granted when the
//    application's udev rule is installed (it grants access when a receiver is plugged in), and
//    as undecided otherwise.
class X11PermissionProbe final : public PermissionProbe {
public:
    // `udevRuleDirs`: colon-separated directories searched for the rule file.
    explicit X11PermissionProbe(std::string udevRuleDirs = "/etc/udev/rules.d:/usr/lib/udev/rules.d:/lib/udev/rules.d");

    bool isAccessibilityTrusted() override;
    HidAccess hidListenAccess() override;
    bool requestHidListenAccess() override;

    static constexpr const char* kRuleFile = "70-mousecompanion.rules";

private:
    bool ruleInstalled() const;
    std::string ruleDirs_;
};

}  // namespace mc
