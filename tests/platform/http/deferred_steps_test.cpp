// WithBody and Blocking without a socket: through the recorder, which runs
// them in place, through a writer that records what is asked of it, and
// through the server's own writer, which only notes the step for the
// connection.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/parsed_head.hpp"
#include "vimbra_plugin/platform/http/body.hpp"
#include "vimbra_plugin/platform/http/internal/request_checks.hpp"
#include "vimbra_plugin/platform/http/internal/response_framing.hpp"
#include "vimbra_plugin/platform/http/recorder.hpp"
#include "vimbra_plugin/platform/http/worker_pool.hpp"

namespace {

namespace detail = vimbra_plugin::platform::http::detail;
using vimbra_plugin::platform::http::Blocking;
using vimbra_plugin::platform::http::Handler;
using vimbra_plugin::platform::http::NewRequest;
using vimbra_plugin::platform::http::Request;
using vimbra_plugin::platform::http::ResponseRecorder;
using vimbra_plugin::platform::http::ResponseWriter;
using vimbra_plugin::platform::http::WithBody;
using vimbra_plugin::platform::http::WorkerPool;

// Saves the body as a setting: 204, or 422 with the reason when it broke off.
void saveSetting(ResponseWriter& w, Request& r) {
    // A non-empty BodyError means r.Body may hold only the part that arrived before the break,
    // such as "mo" in the table below. It must not be saved then, and the reason goes back as the
    // reply text instead.
    if (!r.BodyError.empty()) {
        w.WriteHeader(422);
        w.Write(r.BodyError);
        return;
    }
    // Echoing the body into a header lets the tests see both that this branch was reached and
    // exactly which bytes the handler was given.
    w.Headers().Set("X-Saved", r.Body);
    w.WriteHeader(204);
}

// The body and its error are put into the request beforehand, so only WithBody's decisions are
// tested. The limit of 16 is inclusive: 16 bytes reach the handler and come back in X-Saved, while
// 17 are answered with 413 and the handler never runs. A broken body does reach the handler, and
// the 400 with the reason appears only when the handler wrote nothing itself.
TEST(WithBody, RunsTheHandlerInTheRecorderWithTheBodyGiven) {
    struct Case {
        const char* name;
        std::string body;
        std::string bodyError;
        bool silent;  // the handler writes nothing
        int code;
        // The 413 and 400 texts end in a newline, while the 422 text is the handler's own write of
        // BodyError and has none.
        std::string replyBody;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {"within the limit", "mode=block", "", false, 204, "", "mode=block"},
        {"exactly the limit", std::string(16, 'x'), "", false, 204, "", std::string(16, 'x')},
        {"empty", "", "", false, 204, "", ""},
        {"over the limit", std::string(17, 'x'), "", false, 413, "http: request body too large\n",
         ""},
        {"broken, the handler answers", "mo", "unexpected EOF", false, 422, "unexpected EOF", ""},
        {"broken, the handler is silent", "mo", "malformed chunked encoding", true, 400,
         "malformed chunked encoding\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool ran = false;
        const Handler handler = WithBody(16, [&](ResponseWriter& w, Request& r) {
            ran = true;
            if (!c.silent) saveSetting(w, r);
        });
        Request r = NewRequest("POST", "/settings");
        r.Body = c.body;
        r.BodyError = c.bodyError;
        ResponseRecorder w;
        handler(w, r);
        // Only the 413 row skips the handler. The silent row does run it, and its 400 is made
        // because no reply came out of that run.
        EXPECT_EQ(ran, c.code != 413);
        EXPECT_EQ(w.Code, c.code);
        EXPECT_EQ(w.Body, c.replyBody);
        EXPECT_EQ(w.Get("X-Saved"), c.saved);
        // The handler itself answers only 204 or 422, so these two codes mark replies made outside
        // it, which must carry the plain text type and the nosniff header.
        if (c.code == 413 || c.code == 400) {
            EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");
        }
    }
}

TEST(Blocking, RunsTheHandlerInPlaceInTheRecorder) {
    auto pool = std::make_shared<WorkerPool>(1);
    const std::thread::id caller = std::this_thread::get_id();
    // A default-constructed id matches no running thread, so the comparison with the caller also
    // fails if the handler never ran.
    std::thread::id ranOn;
    const Handler handler = Blocking(pool, WithBody(16, [&](ResponseWriter& w, Request& r) {
                                         ranOn = std::this_thread::get_id();
                                         saveSetting(w, r);
                                     }));
    Request r = NewRequest("POST", "/settings");
    r.Body = "on";
    ResponseRecorder w;
    handler(w, r);
    EXPECT_EQ(ranOn, caller);
    EXPECT_EQ(w.Code, 204);
    EXPECT_EQ(w.Get("X-Saved"), "on");
}

// Records what a handler asks of its writer instead of doing it.
class StepRecorder : public ResponseRecorder {
  public:
    // Logs the limit and keeps the handler uncalled. A test can thus show that nothing has run
    // yet, and then run the handler itself through the stored member.
    void ReadBodyThen(Request&, size_t limit, const Handler& next) override {
        asked.emplace_back("body " + std::to_string(limit));
        // The parameter hides the member, hence the explicit this. The member has to be a copy: a
        // test may call a temporary wrapper, which is gone by the time the stored handler is run.
        this->next = next;
    }
    void RunOnPool(const std::shared_ptr<WorkerPool>& pool, Request&,
                   const Handler& next) override {
        // A null pool gets its own text, so a step asked for without a pool cannot pass for a real
        // one.
        asked.emplace_back(pool ? "pool" : "no pool");
        this->next = next;
    }
    // In the order of asking. It stays empty when the wrapper ran its handler directly and asked
    // the writer for nothing.
    std::vector<std::string> asked;
    // Holds the handler of the latest step only, since a further step overwrites it.
    Handler next;
};

// Puts one inner handler through three situations: a caller off the pool, where Blocking only asks
// the writer for a thread; a pool thread, where it calls the handler at once; and a null pool,
// where it also calls at once.
TEST(Blocking, AsksForAThreadOnlyOffThePool) {
    auto pool = std::make_shared<WorkerPool>(2);
    int calls = 0;
    const Handler inner = [&](ResponseWriter& w, Request&) {
        ++calls;
        // The reply text records which kind of thread ran the handler, so the checks below can
        // read it from the recorder.
        w.Write(pool->OnPoolThread() ? "on the pool" : "elsewhere");
    };
    const Handler handler = Blocking(pool, inner);
    Request r = NewRequest("GET", "/");

    StepRecorder off;
    handler(off, r);
    ASSERT_EQ(off.asked, std::vector<std::string>{"pool"});
    EXPECT_EQ(calls, 0);

    // What the server does with the step: the handler on one of the threads,
    // where Blocking around it again (a router of blocking routes behind a
    // Blocking) runs it at once.
    StepRecorder on;
    std::promise<void> done;
    pool->Submit([&] {
        handler(on, r);
        done.set_value();
    });
    // The worker writes to the recorder and the counter without a lock. Waiting for the promise,
    // which is set after the handler returns, orders those writes before the checks that follow.
    done.get_future().wait();
    EXPECT_TRUE(on.asked.empty());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(on.Body, "on the pool");
    EXPECT_FALSE(pool->OnPoolThread());

    // No pool: nothing to hand it to, so it runs in place.
    ResponseRecorder w;
    Blocking(nullptr, inner)(w, r);
    EXPECT_EQ(w.Body, "elsewhere");
}

TEST(WithBody, AsksTheWriterForTheBodyAndRunsTheHandlerAfter) {
    StepRecorder w;
    Request r = NewRequest("POST", "/");
    int calls = 0;
    WithBody(4096, [&](ResponseWriter&, Request&) { ++calls; })(w, r);
    ASSERT_EQ(w.asked, std::vector<std::string>{"body 4096"});
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(w.next);
    // Plays the writer's part once the body is there: the stored handler leads to the inner one,
    // and the count goes from 0 to 1.
    w.next(w, r);
    EXPECT_EQ(calls, 1);
}

// The server's writer notes the first step and leaves it to the connection.
TEST(ResponseFramerSteps, NotesOneStepForTheConnection) {
    test_support::ParsedHead head;
    // The head is passed without its closing blank line.
    head.Parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5");
    detail::ResponseFramer framer;
    framer.Reset(detail::ReplyRequestFor(head.Parsed, true));
    EXPECT_FALSE(framer.HasStep());

    int calls = 0;
    auto pool = std::make_shared<WorkerPool>(1);
    const Handler counting = [&](ResponseWriter&, Request&) { ++calls; };
    WithBody(10, counting)(framer, head.Request);
    Blocking(pool, counting)(framer, head.Request);  // a second step: ignored
    ASSERT_TRUE(framer.HasStep());
    // Taking the step also empties the slot, which is what allows another step to be noted further
    // down.
    detail::DeferredStep step = framer.TakeStep();
    EXPECT_FALSE(framer.HasStep());
    // Kind Body with the limit 10 shows that the first request won and that the pool step asked
    // for after it left no trace.
    EXPECT_EQ(step.What, detail::DeferredStep::Kind::Body);
    EXPECT_EQ(step.Limit, 10u);
    EXPECT_EQ(calls, 0);
    step.Next(framer, head.Request);
    EXPECT_EQ(calls, 1);

    Blocking(pool, counting)(framer, head.Request);
    // With the slot free again, the pool step is noted this time. It carries the pool it was asked
    // for, and the count stays at 1 because noting a step runs nothing.
    step = framer.TakeStep();
    EXPECT_EQ(step.What, detail::DeferredStep::Kind::Pool);
    EXPECT_EQ(step.Pool, pool);
    EXPECT_EQ(calls, 1);
}

// What the connection's fate makes of a body read for the handler.
TEST(ResponseFramerSteps, KeepsTheConnectionOnceAnInvitedBodyIsRead) {
    struct Case {
        const char* name;
        bool invited;
        // How reading the body ended, as told to Build, which weighs it when choosing what happens
        // to the connection.
        detail::RequestBody body;
        detail::AfterReply after;
        bool close;
    };
    const std::vector<Case> cases = {
        {"read after 100 Continue", true, detail::RequestBody::Read, detail::AfterReply::KeepAlive,
         false},
        {"never invited", false, detail::RequestBody::Unread, detail::AfterReply::Close, true},
        {"over the limit", false, detail::RequestBody::TooLarge, detail::AfterReply::Linger, true},
        {"broken after 100 Continue", true, detail::RequestBody::Broken, detail::AfterReply::Linger,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ParsedHead head;
        head.Parse("PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5");
        detail::ResponseFramer framer;
        framer.Reset(detail::ReplyRequestFor(head.Parsed, true));
        ASSERT_TRUE(framer.AwaitsContinue());
        // The Expect header in the head makes the framer wait from the start, and this call ends
        // the wait as if the interim reply had gone out.
        if (c.invited) framer.ContinueSent();
        // Has force for the invited rows only, where the wait must now be over. For the others the
        // condition is false whatever the framer says.
        EXPECT_FALSE(framer.AwaitsContinue() && c.invited);
        framer.Write("ok");
        framer.Finish();
        // The body's state is passed in only now, after the reply is finished, since it decides
        // both the value returned and the Connection header. Of these rows only a body read in
        // full keeps the connection.
        EXPECT_EQ(framer.Build(c.body), c.after);
        std::string reply;
        for (std::string_view piece : framer.Pieces()) reply += piece;
        // The line breaks on both sides make this match one whole header line, not a part of
        // another.
        EXPECT_EQ(reply.find("\r\nConnection: close\r\n") != std::string::npos, c.close) << reply;
    }
}

}  // namespace
