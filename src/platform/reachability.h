#pragma once
// Synchronous network reachability test.

namespace mc {

class Reachability {
public:
    virtual ~Reachability() = default;
    // True when the system has a usable network connection now.
    virtual bool isReachable() = 0;
};

}  // namespace mc
