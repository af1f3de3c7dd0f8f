// Hostile bodies against handlers that read them (reader-plugin's /body,
// limit 64 KiB, and /settings, limit 4 KiB): 100 MiB bodies get 413 at once,
// hundreds of bodies held half sent and hundreds of endless chunk lines cost
// at most their limits, the 100-continue handshake and the exact refusals
// hold, and a setting posted is the setting read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "hostile/plugin.hpp"
#include "hostile/swarm.hpp"
#include "hostile/upload.hpp"

namespace hostile {
namespace {

constexpr size_t Limit = size_t{64} * 1024;
constexpr long AllowedGrowthKiB = 8L * 1024;

std::string post(const std::string& target, const std::string& framing) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n";
}

struct HugeCase {
    const char* name;
    bool chunked;
};

void PrintTo(const HugeCase& c, std::ostream* out) {
    *out << c.name;
}

class HugeBodyTest : public ReaderPluginTest, public ::testing::WithParamInterface<HugeCase> {};

// The reader's limit ends it: by the declared length before a byte is read,
// or once a chunked body passes it; the rest is never read or kept.
TEST_P(HugeBodyTest, HundredMebibytesGet413AndNeverBuffered) {
    const HugeCase& c = GetParam();
    const long idleKiB = StatusKiB(plugin_->Pid(), "VmRSS");
    ASSERT_GT(idleKiB, 0);
    const std::string head =
        post("/body", c.chunked ? "Transfer-Encoding: chunked\r\n"
                                : "Content-Length: " + std::to_string(BodySize) + "\r\n");
    const auto start = Clock::now();
    Upload up = upload(plugin_->Port(), plugin_->Pid(), head, c.chunked);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(up.reply.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n"))
        << up.reply.substr(0, 300);
    EXPECT_NE(up.reply.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(up.reply.ends_with("\r\n\r\nhttp: request body too large\n")) << up.reply;
    EXPECT_LT(up.bodySent, BodySize / 2) << "the server read on past the limit";
    const long growthKiB = up.peakRssKiB - idleKiB;
    EXPECT_LT(growthKiB, AllowedGrowthKiB);
    const auto probe = plugin_->ExpectServesUi();
    Figure(std::string(c.name) + ": 413 + close after " + Ms(took) + ", " +
           std::to_string(up.bodySent >> 10) + " KiB of the body sent; RSS idle " +
           std::to_string(idleKiB) + " KiB, peak +" + std::to_string(growthKiB) +
           " KiB; GET /ui/ after it in " + Ms(probe));
}

INSTANTIATE_TEST_SUITE_P(Readers, HugeBodyTest,
                         ::testing::Values(HugeCase{"by length", false}, HugeCase{"chunked", true}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) { return !std::isalnum(ch); }, '_');
                             return name;
                         });

class BodyReaderTest : public ReaderPluginTest {
  protected:
    void SetUp() override {
        fdLimit_ = RaiseFdLimit();  // inherited by the plugin
        ReaderPluginTest::SetUp();
    }
    rlim_t fdLimit_ = 0;
};

// How much more resident memory the same allocations take under a sanitizer:
// AddressSanitizer keeps freed blocks in quarantine, ThreadSanitizer shadows
// every byte touched.
#if defined(__SANITIZE_THREAD__)
constexpr long SanitizerFactor = 4;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long SanitizerFactor = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long SanitizerFactor = 4;
#elif __has_feature(address_sanitizer)
constexpr long SanitizerFactor = 2;
#else
constexpr long SanitizerFactor = 1;
#endif
#else
constexpr long SanitizerFactor = 1;
#endif

// What each reader may hold: its body (up to the limit), the connection's
// read buffer and an unfinished chunk line (64 KiB each), and some slack for
// the allocator.
constexpr long PerReaderKiB = (3 * 64 + 64) * SanitizerFactor;

TEST_F(BodyReaderTest, ReadersHeldOpenCostAtMostTheirLimits) {
    constexpr size_t Readers = 200;
    ASSERT_GT(fdLimit_, Readers * 2 + 64);
    const long idleKiB = StatusKiB(plugin_->Pid(), "VmRSS");

    // Bodies a byte short of the limit, the last byte never sent.
    Swarm partial(plugin_->Port());
    ASSERT_EQ(partial.Open(Readers), Readers);
    const std::string held = post("/body", "Content-Length: " + std::to_string(Limit) + "\r\n") +
                             std::string(Limit - 1, 'h');
    EXPECT_EQ(partial.SendEach(held), Readers);
    long peakKiB = 0;
    for (const auto until = Clock::now() + 1s; Clock::now() < until;) {
        peakKiB = std::max(peakKiB, StatusKiB(plugin_->Pid(), "VmRSS"));
        std::this_thread::sleep_for(20ms);
    }
    const long partialKiB = peakKiB - idleKiB;

    // Chunk size lines that never end: each reader gives up on its line once
    // the buffer holds 64 KiB of it, and answers.
    Swarm lines(plugin_->Port());
    ASSERT_EQ(lines.Open(Readers), Readers);
    const std::string endless = post("/body", "Transfer-Encoding: chunked\r\n") + "1;" +
                                std::string(size_t{200} * 1024, 'e');
    const size_t sent = lines.SendEach(endless);
    const size_t answered = lines.ReadUntil("chunked encoding line too long", 20s);
    peakKiB = std::max(peakKiB, StatusKiB(plugin_->Pid(), "VmRSS"));
    const long bothKiB = peakKiB - idleKiB;

    EXPECT_EQ(answered, Readers) << sent << " sent their line";
    for (const std::string& reply : lines.Received()) {
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    }
    EXPECT_EQ(partial.CountClosed(), 0u) << "a reader waiting for its last byte was dropped";
    EXPECT_LT(partialKiB, long{Readers} * PerReaderKiB);
    EXPECT_LT(bothKiB, 2 * long{Readers} * PerReaderKiB);
    const auto probe = plugin_->ExpectServesUi();

    // The last byte completes every held body.
    EXPECT_EQ(partial.SendEach("h"), Readers);
    EXPECT_EQ(partial.ReadUntil("\r\n\r\n65536 ", 20s), Readers);
    Figure(std::to_string(Readers) + " bodies of 64 KiB held a byte short: RSS +" +
           std::to_string(partialKiB) + " KiB (" + std::to_string(partialKiB / long{Readers}) +
           " KiB each); with " + std::to_string(Readers) + " endless chunk lines besides: +" +
           std::to_string(bothKiB) + " KiB; GET /ui/ meanwhile in " + Ms(probe) +
           "; all completed by their last byte");
}

TEST_F(BodyReaderTest, ASettingPostedIsTheSettingReadBack) {
    auto get = [&] {
        auto r = test_support::Exchange(plugin_->Port(),
                                        "GET /settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return r ? r->Body : std::string("(no reply)");
    };
    EXPECT_EQ(get(), "default");
    // Pipelined, by length and chunked, on one connection, in order.
    auto conn = RawConnection::Connect(plugin_->Port());
    ASSERT_TRUE(conn);
    std::string batch;
    for (int i = 0; i < 50; ++i) {
        const std::string value = "rate=" + std::to_string(i);
        if (i % 2 == 0) {
            batch += post("/settings", "Content-Length: " + std::to_string(value.size()) + "\r\n") +
                     value;
        } else {
            char size[8];
            std::snprintf(size, sizeof size, "%zx", value.size());
            batch += post("/settings", "Transfer-Encoding: chunked\r\n") + size + "\r\n" + value +
                     "\r\n0\r\n\r\n";
        }
    }
    batch += "GET /settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(conn->Send(batch));
    for (int i = 0; i < 50; ++i) {
        auto r = conn->ReadResponse();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->Status, 204);
    }
    auto last = conn->ReadResponse();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Body, "rate=49");
    EXPECT_EQ(get(), "rate=49");

    // Invited by 100 Continue; over the limit it is refused before it is sent.
    auto invited = RawConnection::Connect(plugin_->Port());
    ASSERT_TRUE(invited);
    ASSERT_TRUE(invited->Send(post("/settings", "Expect: 100-continue\r\nContent-Length: 6\r\n")));
    auto go = invited->ReadResponse(false, 5s);
    ASSERT_TRUE(go);
    EXPECT_EQ(go->Raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(invited->Send("mode=1"));
    auto saved = invited->ReadResponse();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Status, 204);
    EXPECT_EQ(get(), "mode=1");

    auto refused = RawConnection::Connect(plugin_->Port());
    ASSERT_TRUE(refused);
    ASSERT_TRUE(
        refused->Send(post("/settings", "Expect: 100-continue\r\nContent-Length: 4097\r\n")));
    auto tooLarge = refused->ReadResponse(false, 5s);
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->Status, 413);
    EXPECT_EQ(tooLarge->Header("Connection"), "close");
    EXPECT_TRUE(refused->PeerClosed());

    // A broken body leaves the setting alone and gets 400 with the reason.
    auto broken = RawConnection::Connect(plugin_->Port());
    ASSERT_TRUE(broken);
    ASSERT_TRUE(
        broken->Send(post("/settings", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\nzz\r\n"));
    auto bad = broken->ReadResponse();
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->Status, 400);
    EXPECT_EQ(bad->Body, "malformed chunked encoding\n");
    EXPECT_EQ(bad->Header("Connection"), "close");
    EXPECT_EQ(get(), "mode=1");
}

}  // namespace
}  // namespace hostile
