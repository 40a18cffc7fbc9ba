// Which of the engine's per-origin stores go at start-up, on a folder laid out as WebKitGTK 2.50
// lays out its website data and caches: every store of another origin than the kept one goes,
// the kept origin's own stay, and what cannot be read stays.

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/webkit_origin_storage.h"

namespace fs = std::filesystem;

namespace {

struct OriginOnDisk {
    std::string scheme, host;
    int port;  // 0: none written
};

// The engine's "origin" file: the top-level origin, then the framed one.
void writeOriginFile(const fs::path& file, const OriginOnDisk& top, const OriginOnDisk& framed) {
    std::string bytes;
    // A string is its byte count in four bytes of the machine's own order, a byte 1, then the
    // characters without a terminator: "http" takes 4 + 1 + 4 = 9 bytes.
    auto text = [&](const std::string& s) {
        const uint32_t length = static_cast<uint32_t>(s.size());
        bytes.append(reinterpret_cast<const char*>(&length), 4);
        bytes.push_back(1);
        bytes += s;
    };
    for (const OriginOnDisk& o : {top, framed}) {
        text(o.scheme);
        text(o.host);
        if (o.port) {
            bytes.push_back(1);
            // Low byte first: 8080 is 0x1F90, so the bytes are 1, 0x90, 0x1F. A port of 0 leaves a
            // single 0 byte instead.
            bytes.push_back(static_cast<char>(o.port & 0xff));
            bytes.push_back(static_cast<char>(o.port >> 8));
        } else {
            bytes.push_back(0);
        }
    }
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next step reads them.
    std::ofstream(file, std::ios::binary) << bytes;
}

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

class OriginStorage : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place.
        char name[] = "/tmp/mc-origin-storage-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(OriginStorage, OnlyTheKeptOriginsOwnStoresStay) {
    const fs::path data = root / "data", cache = root / "cache";
    const OriginOnDisk app{"http", "127.0.0.1", 8080}, sibling{"http", "127.0.0.1", 9090},
        secure{"https", "app.example", 0};
    const std::string hash = "5D7138B19EA91AE5BFA2D4F047A33AF95306BF8EA857DAE5E08B5935178C589E";
    struct Entry {
        fs::path path;
        bool stays;
    };
    const std::vector<Entry> entries = {
        {data / "localstorage" / "http_127.0.0.1_8080.localstorage", true},
        {data / "localstorage" / "http_127.0.0.1_8080.localstorage-wal", true},
        {data / "localstorage" / "http_127.0.0.1_9090.localstorage", false},
        {data / "localstorage" / "http_127.0.0.1_9090.localstorage-shm", false},
        {data / "localstorage" / "https_127.0.0.1_0.localstorage", false},
        {data / "localstorage" / "not an origin.localstorage", true},
        {data / "databases" / "indexeddb" / "v1" / "http_127.0.0.1_8080" / hash / "IndexedDB.sqlite3", true},
        {data / "databases" / "indexeddb" / "v1" / "http_127.0.0.1_8080" / "http_127.0.0.1_9090" / hash /
             "IndexedDB.sqlite3",
         false},
        {data / "databases" / "indexeddb" / "v1" / "http_127.0.0.1_9090" / hash / "IndexedDB.sqlite3", false},
        {data / "databases" / "indexeddb" / "v1" / "http_127.0.0.1_80" / hash / "IndexedDB.sqlite3", false},
    };
    for (const Entry& e : entries) touch(e.path);
    struct Folder {
        fs::path path;
        OriginOnDisk top, framed;
        bool stays;
    };
    // Names such as A1 say nothing about the origin, so only the origin file can decide. A3 and A4
    // show that one differing origin, top or framed, is enough for removal.
    const std::vector<Folder> folders = {
        {cache / "CacheStorage" / "A1", app, app, true},
        {cache / "CacheStorage" / "A2", sibling, sibling, false},
        {cache / "CacheStorage" / "A3", app, sibling, false},
        {cache / "CacheStorage" / "A4", sibling, app, false},
        {cache / "CacheStorage" / "A5", secure, secure, false},
        {data / "storage" / "T1" / "O1", app, app, true},
        {data / "storage" / "T1" / "O2", app, sibling, false},
        {data / "storage" / "T2" / "O3", sibling, sibling, false},
    };
    for (const Folder& f : folders) {
        writeOriginFile(f.path / "origin", f.top, f.framed);
        // A second file, so that removing a folder has to take its other contents too.
        touch(f.path / "cacheslist");
    }
    // A folder whose origin file the engine wrote in a form not known here.
    fs::create_directories(cache / "CacheStorage" / "U1");
    std::ofstream(cache / "CacheStorage" / "U1" / "origin") << "something else";
    // A plain file beside the origin folders belongs to no origin and must survive.
    touch(cache / "CacheStorage" / "salt");

    mc::removeOtherOriginsStorage(data, cache, "http://127.0.0.1:8080");

    for (const Entry& e : entries) EXPECT_EQ(fs::exists(e.path), e.stays) << e.path;
    for (const Folder& f : folders) EXPECT_EQ(fs::exists(f.path), f.stays) << f.path;
    EXPECT_TRUE(fs::exists(cache / "CacheStorage" / "U1" / "origin")) << "an unreadable origin file went";
    EXPECT_TRUE(fs::exists(cache / "CacheStorage" / "salt"));
    // O3 was the only folder in T2, whereas T1 still holds O1.
    EXPECT_FALSE(fs::exists(data / "storage" / "T2")) << "an emptied top-level folder stayed";
}

// A default port is written as none, and an origin named with it is the same origin.
TEST_F(OriginStorage, TheSchemesOwnPortIsNoPort) {
    const fs::path data = root / "data", cache = root / "cache";
    const OriginOnDisk app{"https", "app.example", 0};
    touch(data / "localstorage" / "https_app.example_0.localstorage");
    // The same host on another port is another origin; its removal also shows that the call did
    // not simply give up on this address.
    touch(data / "localstorage" / "https_app.example_8443.localstorage");
    writeOriginFile(cache / "CacheStorage" / "A1" / "origin", app, app);
    // Capitals and the written 443 must both be normalised for this to match
    // "https_app.example_0".
    mc::removeOtherOriginsStorage(data, cache, "https://APP.example:443");
    EXPECT_TRUE(fs::exists(data / "localstorage" / "https_app.example_0.localstorage"));
    EXPECT_FALSE(fs::exists(data / "localstorage" / "https_app.example_8443.localstorage"));
    EXPECT_TRUE(fs::exists(cache / "CacheStorage" / "A1"));
}

// An origin whose host the engine would escape in its names is not compared: nothing goes.
TEST_F(OriginStorage, AHostThatIsNotAPlainNameRemovesNothing) {
    const fs::path data = root / "data", cache = root / "cache";
    // This store is of another origin than the one passed below, so it would go if the host were a
    // plain name.
    touch(data / "localstorage" / "http_127.0.0.1_9090.localstorage");
    mc::removeOtherOriginsStorage(data, cache, "http://[::1]:8080");
    EXPECT_TRUE(fs::exists(data / "localstorage" / "http_127.0.0.1_9090.localstorage"));
}

}  // namespace
