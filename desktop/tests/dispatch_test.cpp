// The dispatcher's Qt-free parts on hostile input and at shutdown: the argument scanner, the
// byte-list decoder and the answer-exactly-once rule. Also built in the sanitizer tree.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "command_args.h"
#include "command_binding.h"
#include "engine.h"
#include "runtime.h"
#include "support.h"

namespace zvr::desktop {
namespace {

using namespace binding;

// Depth opening brackets, then as many closing ones: nested(2) is "[[]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every text is read for its name key; a refused text must give an error carrying the usual
// invalid-args prefix rather than crash.
TEST(ArgumentScanner, HostileTextsGiveAnErrorNeverACrash) {
  // 8 MiB of plain letters as the name value, which must still be accepted.
  const std::string big(8u << 20, 'a');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"name":"x","other":[1,{"a":[true,null]}]})", true},
      {"{\"name\":\"x\",\"deep\":" + nested(60) + "}", true},  // unread values are skipped, within the limit
      {"{\"name\":\"x\",\"deep\":" + nested(100) + "}", false},  // deeper than the reader's nesting limit
      {"{\"name\":\"x\",\"deep\":" + nested(100000) + "}", false},
      {"{\"name\":\"" + big + "\"}", true},
      {"", false},
      {"[]", false},
      {"{", false},
      {R"({"name")", false},
      {R"({"name":)", false},
      {R"({"name":"x)", false},
      {R"({"name":"x\)", false},
      {R"({"name":"\ud800"})", false},
      {R"({"name":"x"} trailing)", false},
      {R"({"name":"x",})", false},
      {std::string("{\"name\":\"a\0b\"}", 14), false},
      {R"({"name":"x","n":1e999999})", false},
      {R"({"name":"x","n":-})", false},
      {R"({"name":"x","name":"y"})", false},
      {R"({"name":5})", false},
  };
  for (const auto& c : cases) {
    Arguments a("cmd", c.text);
    auto name = a.text("name");
    EXPECT_EQ(a.ok(), c.ok) << c.text.substr(0, 80);
    if (c.ok) {
      EXPECT_TRUE(name.has_value());
    } else {
      // rfind from position 0 can only match at the start, so this checks a prefix.
      EXPECT_EQ(a.error().rfind("invalid args `", 0), 0u) << a.error();
    }
  }
}

TEST(ByteListDecoder, HostileListsGiveAnErrorNeverACrash) {
  struct Case {
    std::string text;
    bool ok;
    // Element count expected when the list is accepted.
    size_t size;
  } cases[] = {
      {"[]", true, 0},         {" [ 0 , 255 ] ", true, 2}, {"[", false, 0},     {"[1,", false, 0},
      {"[1,]", false, 0},      {"[256]", false, 0},        {"[-1]", false, 0},  {"[1.0]", false, 0},
      {"[1e2]", false, 0},     {"[01]", false, 0},         {"[\"1\"]", false, 0}, {"[[1]]", false, 0},
      {nested(100000), false, 0}, {"[99999999999999999999999]", false, 0}, {"null", false, 0}, {"", false, 0},
  };
  for (const auto& c : cases) {
    std::string why;
    auto out = decode_byte_list(c.text, &why);
    EXPECT_EQ(out.has_value(), c.ok) << c.text.substr(0, 40);
    if (out) {
      EXPECT_EQ(out->size(), c.size);
    } else {
      EXPECT_FALSE(why.empty()) << c.text.substr(0, 40);
    }
  }
}

// Counts echo bodies that ran, so calls made after stop can be shown never to run.
std::atomic<int> g_runs{0};

boost::asio::awaitable<CommandOutcome> echo(std::shared_ptr<CoreEngine>, std::string text) {
  ++g_runs;
  co_return CommandOutcome::success(text);
}

boost::asio::awaitable<CommandOutcome> throws(std::shared_ptr<CoreEngine>) {
  // The dispatcher turns this throw into an error answer of kCommandCrashedPrefix followed by the
  // command name.
  throw std::runtime_error("provoked");
  co_return CommandOutcome::success();
}

const CommandRow kRows[] = {
    {"echo", task<&echo, Text<"text">>},
    {"throws", task<&throws>},
};

TEST(Dispatcher, EveryAcceptedCallIsAnsweredExactlyOnce) {
  // Installs a handler that ignores the provoked throw.
  set_panic_handler([](const std::string&, std::exception_ptr) {});
  std::atomic<int> answers{0};
  std::atomic<int> failures{0};
  // Runtime, engine and dispatcher live only inside this lambda; the late calls are answered when
  // they are destroyed at its end, so the counts are read after it returns.
  const int runs_before_stop = [&] {
    Runtime runtime{2, 1};
    auto engine = CoreEngine::create(runtime.executor(), runtime.blocking_executor());
    Dispatcher d(engine, runtime.executor(), kRows);

    auto ok = test::call(d, "echo", R"({"text":"hi"})");
    EXPECT_TRUE(ok && ok->ok);
    if (ok) {
      EXPECT_EQ(ok->value, "hi");
    }
    auto bad = test::call(d, "echo", R"({"text":1})");
    EXPECT_TRUE(bad);
    if (bad) {
      EXPECT_EQ(bad->error, "invalid args `text` for command `echo`: invalid type: integer `1`, expected a string");
    }
    auto crashed = test::call(d, "throws", "{}");
    EXPECT_TRUE(crashed);
    if (crashed) {
      EXPECT_EQ(crashed->error, std::string(kCommandCrashedPrefix) + "throws");
    }

    // Calls accepted after the runtime stopped never run; they are answered when it goes.
    runtime.stop();
    // Read after stop and before the late calls, so any late echo run would push g_runs above
    // this.
    int runs = g_runs;
    for (int i = 0; i < 50; ++i) {
      // The callback's counters live outside the lambda, so answers given while the runtime is
      // destroyed still reach live targets.
      d.dispatch("echo", R"({"text":"late"})", [&](CommandOutcome o) {
        ++answers;
        if (!o.ok) ++failures;
      });
    }
    return runs;
  }();
  // Each late call is answered once, and every answer is a failure.
  EXPECT_EQ(answers.load(), 50);
  EXPECT_EQ(failures.load(), 50);
  EXPECT_EQ(g_runs.load(), runs_before_stop);
}

// At quit the program closes the dispatcher before what answers reach (the page bridge) goes; the
// calls still pending are destroyed later, with the runtime, and must not answer into it.
TEST(Dispatcher, AfterCloseCallsDestroyedWithTheRuntimeAnswerNobody) {
  std::atomic<int> answers{0};
  {
    // Declared first, so it outlives the dispatcher and is destroyed last at the brace.
    Runtime runtime{2, 1};
    auto engine = CoreEngine::create(runtime.executor(), runtime.blocking_executor());
    Dispatcher d(engine, runtime.executor(), kRows);
    runtime.stop();
    // Accepted after stop, so these stay pending until the runtime goes.
    for (int i = 0; i < 20; ++i) d.dispatch("echo", R"({"text":"pending"})", [&](CommandOutcome) { ++answers; });
    d.close();
  }
  // None of the 20 pending calls answered, though each was destroyed with the runtime.
  EXPECT_EQ(answers.load(), 0);
}

}  // namespace
}  // namespace zvr::desktop
