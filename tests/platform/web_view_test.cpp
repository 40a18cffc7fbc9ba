#include <gtest/gtest.h>

#include "platform/web_view.h"

namespace mc {
namespace {

TEST(WebViewUrls, OriginOf) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://App.Test/path?q=1", "https://app.test"},
        {"https://app.test:443/", "https://app.test"},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
        {"http://app.test:80", "http://app.test"},
        {"https://user:pw@app.test/", "https://app.test"},
        {"https://app.test.evil.example/", "https://app.test.evil.example"},
        {"http://[::1]:9000/", "http://[::1]:9000"},
        {"about:blank", ""},
        {"data:text/html,hi", ""},
        {"/relative", ""},
        {"https:///nohost", ""},
        {"https://host:bad/", ""},
        // An empty port is the default one; a colon left in the host makes no address.
        {"https://app.test:/", "https://app.test"},
        {"https://evil.test:app.test:443/", ""},
        {"httpw://evi:.test&\x88:/x", ""},
        {"http://::1/", ""},
        {"http://[::1]/", "http://[::1]"},
    };
    for (auto [url, origin] : cases) EXPECT_EQ(originOf(url), origin) << url;
}

TEST(WebViewUrls, PathOfLeavesOutQueryAndFragmentAndDecodes) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://a.test/files/x.png?name=y.dmg", "/files/x.png"},
        {"https://a.test/?f=x.png", "/"},
        {"https://a.test", ""},
        {"https://a.test/a%2Fb%70ng#frag.dmg", "/a/bpng"},
        {"https://a.test/bad%zz%4", "/bad%zz%4"},
        {"file:///tmp/wordfile.docx", "/tmp/wordfile.docx"},
    };
    for (auto [url, path] : cases) EXPECT_EQ(pathOf(url), path) << url;
}

}  // namespace
}  // namespace mc
