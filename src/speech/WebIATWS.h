#pragma once
// An empty class kept for its name (no other code refers to it).

namespace mc {

class WebIATWS {};

}  // namespace mc
