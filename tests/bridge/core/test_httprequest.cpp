/*
 * Checks the bridge's reading of an HTTP request head and its Host and Origin tests.
 * parseRequestHead has three outcomes here: a head, an empty result for bytes that stop before the
 * blank line, and std::invalid_argument for a complete but malformed one. The upgrade cases run on
 * parsed heads, while the host and origin checks take plain strings, the first two of them with
 * the port to match.
 */
#include "bridge/server/httprequest.h"

#include <gtest/gtest.h>

TEST(HttpRequestHead, ParsesTheRequestLineAndFieldsAsSent) {
    // The bytes after the blank line are not part of the head and must not make the parse fail.
    // Field names match in any case, and blanks around a value are dropped, so "  WebSocket "
    // reads as "WebSocket".
    const auto head = parseRequestHead(
        "GET /%73tream?a=b HTTP/1.1\r\nHost: localhost:9988\r\nupgrade:  WebSocket \r\n"
        "Connection: keep-alive, Upgrade\r\n\r\nleftover");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, "GET");
    EXPECT_EQ(head->target, "/%73tream?a=b");  // not decoded
    EXPECT_EQ(head->path(), "/%73tream");
    EXPECT_EQ(head->field("HOST"), QByteArray("localhost:9988"));
    EXPECT_EQ(head->field("Upgrade"), QByteArray("WebSocket"));
    EXPECT_FALSE(head->field("Origin"));
    EXPECT_TRUE(head->isWebSocketUpgrade());
}

TEST(HttpRequestHead, IncompleteAndMalformedHeads) {
    EXPECT_FALSE(parseRequestHead("GET / HTTP/1.1\r\nHost: x\r\n"));
    // Each text contains a blank line, so it is refused for its form and not for being incomplete:
    // no version, the wrong version, two spaces, no colon, an empty field name, a bare line feed.
    for (const char* bad : {"GET /\r\n\r\n", "GET / HTTP/2\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n",
                            "GET / HTTP/1.1\r\nno colon\r\n\r\n", "GET / HTTP/1.1\r\n: x\r\n\r\n",
                            "GET / HTTP/1.1\nHost: x\r\n\r\n"}) {
        EXPECT_THROW(parseRequestHead(bad), std::invalid_argument) << bad;
    }
}

TEST(HttpRequestHead, UpgradeNeedsBothFields) {
    const struct {
        const char* fields;
        bool upgrade;
    } rows[] = {
        {"Upgrade: websocket\r\nConnection: Upgrade\r\n", true},
        {"Upgrade: websocket\r\n", false},
        {"Connection: Upgrade\r\n", false},
        {"Upgrade: h2c\r\nConnection: Upgrade\r\n", false},
        {"Upgrade: websocket\r\nConnection: close\r\n", false},
    };
    for (const auto& r : rows) {
        // Each row's fields end with their own CRLF, so the one added here makes the blank line
        // that completes the head.
        const auto head = parseRequestHead(QByteArray("GET / HTTP/1.1\r\n") + r.fields + "\r\n");
        ASSERT_TRUE(head);
        EXPECT_EQ(head->isWebSocketUpgrade(), r.upgrade) << r.fields;
    }
}

TEST(HttpRequestHead, LoopbackHostsAndOwnOrigins) {
    const struct {
        const char* host;
        bool ok;
    } hosts[] = {
        {"localhost:9988", true}, {"LocalHost:9988", true},       {"127.0.0.1:9988", true},
        {"[::1]:9988", true},     {"localhost", false},           {"localhost:99880", false},
        {"localhost:998", false}, {"evil.example:9988", false},   {"127.0.0.2:9988", false},
        {"::1:9988", false},      {"localhost.evil:9988", false}, {"", false},
    };
    for (const auto& h : hosts) EXPECT_EQ(isLoopbackHost(h.host, 9988), h.ok) << h.host;

    const struct {
        const char* origin;
        bool own;
    } origins[] = {
        {"http://localhost:9988", true},  {"http://127.0.0.1:9988", true},
        {"http://[::1]:9988", true},      {"https://localhost:9988", false},
        {"http://localhost:9989", false}, {"http://localhost:9988/", false},
        {"http://localhost", false},      {"null", false},
    };
    for (const auto& o : origins)
        EXPECT_EQ(isOwnOrigin(QString::fromLatin1(o.origin), 9988), o.own) << o.origin;
}

TEST(HttpRequestHead, WellFormedOrigins) {
    const struct {
        const char* origin;
        bool ok;
    } rows[] = {
        {"null", true},
        {"https://blocks.example.com", true},
        {"http://localhost:8080", true},
        {"http://[::1]:9988", true},
        {"chrome-extension://abcdef", true},
        {"file://", true},
        {"file:///home", false},
        {"https://a.example/path", false},
        {"https://a.example:99999x", false},
        {"https://<b>localhost</b>", false},
        {"https://a.example\nAllow", false},
        {"https://a.example\n", false},  // nothing may follow the host, not even a newline
        {"https://a b", false},
        {"", false},
        {"NULL ", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(isWellFormedOrigin(QString::fromLatin1(r.origin)), r.ok) << r.origin;
}
