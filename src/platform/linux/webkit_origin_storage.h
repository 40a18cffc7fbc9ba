#pragma once
// What the engine stored per origin, removed for every origin but one before the engine starts.
//
// The engine removes website data only by whole site, so other origins of the kept origin's
// site (another port or scheme on its host, another host of its domain) would keep theirs. The
// engine's folders name these stores by origin: localStorage (a file per origin), IndexedDB (a
// folder per top-level origin, holding a folder per framed origin), the Cache API and its general
// storage (a folder per pair of top-level and framed origin, with a file naming both). Everything
// there that names another origin, or the kept origin framed under another, is removed; what
// cannot be read is kept.

#include <string>

namespace mc {

// `dataDirectory` and `cacheDirectory`: the engine's base folders of website data and caches;
// `keptOrigin`: "scheme://host[:port]". Call before any engine process uses the folders.
void removeOtherOriginsStorage(const std::string& dataDirectory, const std::string& cacheDirectory,
                               const std::string& keptOrigin);

}  // namespace mc
