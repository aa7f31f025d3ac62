/*
 * Exercises the base helpers: text formatting and parsing, errors, JSON, the abort signal, the
 * queue, the worker pool, wake-ups and the count of usable CPUs. The text tests are mostly tables,
 * where a loop feeds each row to one function and a trace names the row that failed. The threaded
 * tests hold a thread at a chosen point with promises, short sleeps or an abort signal, then join
 * it before reading what it wrote without a lock. One abort signal type runs through the queue and
 * wake-up tests as the way to end a wait. The CPU tests go from plain quota text, through a
 * directory tree built under /tmp, to this same binary started again as a child.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/abort_signal.h"
#include "base/bounded_queue.h"
#include "base/cpus.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/wake_ups.h"
#include "base/worker_pool.h"

namespace orvxia {
namespace {

using namespace std::chrono_literals;

// Once a larger unit appears, the smaller ones stay even at zero, so 3600s is "1h0m0s" and 300s is
// "5m0s". Hours are the largest unit, which makes 86400s "24h0m0s" and not a day. Below one second
// the unit itself changes, so 250ms is not written as a fraction of a second.
TEST(FormatDuration, GoNotation) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {10s, "10s"},        {90s, "1m30s"},          {3600s, "1h0m0s"},
      {1500ms, "1.5s"},    {250ms, "250ms"},    {1us, "1\u00b5s"},       {7ns, "7ns"},
      {-90s, "-1m30s"},    {300s, "5m0s"},      {86400s, "24h0m0s"},     {1001ms, "1.001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// The whole text must be one decimal number: surrounding blanks, a trailing carriage return, hex
// and exponents are refused, while a leading plus is allowed. Both ends of the range count.
// INT64_MIN has no positive counterpart in int64_t, so reading the digits first and negating
// afterwards would overflow on it.
TEST(ParseInt64, StrictDecimal) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"389", true, 389},
      {"+5", true, 5},
      {"-1", true, -1},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"5\r", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"--1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 0;
    EXPECT_EQ(ParseInt64(c.text, &v), c.ok);
    // The 0 in the refused rows is only a filler. What v holds after a refusal is not part of the
    // contract tested here.
    if (c.ok) {
      EXPECT_EQ(v, c.want);
    }
  }
}

// Is looks for this identity through the chain of causes, so callers can recognise the error
// however much text has been put in front of it.
const ErrorId ErrTest{"test error"};

TEST(Error, WrapNamedAndVerbs) {
  // A default Error means success and converts to false. That is why EXPECT_FALSE around a call
  // that returns an Error, as in the typed JSON reads below, asserts that it worked.
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.text(), "<nil>");

  Error named = Error::Named(ErrTest);
  Error wrapped = Wrap(named, "get data failed");
  EXPECT_EQ(wrapped.text(), "get data failed: test error");
  EXPECT_TRUE(wrapped.Is(ErrTest));

  // %w both renders the cause and links it, so Is has to pass through two layers here: this error,
  // then the one Wrap made, then ErrTest.
  Error w = Errorf("Failed to open file '%v' (%w)", "/x", wrapped);
  EXPECT_EQ(w.text(), "Failed to open file '/x' (get data failed: test error)");
  EXPECT_TRUE(w.Is(ErrTest));
  // %v renders the text but does not attach the cause.
  EXPECT_FALSE(Errorf("step failed: %v", named).Is(ErrTest));

  // %v picks the form by type: a duration gets the FormatDuration form, so 90s is 1m30s. %q adds
  // quotes and escapes the inner one, and %x writes two digits per byte, which keeps the leading
  // zero of 01.
  EXPECT_EQ(Sprintf("%d items, %s, %v, %q, %x, 100%%", 3, "txt", 90s, "a\"b", std::string("\x01\xff")),
            "3 items, txt, 1m30s, \"a\\\"b\", 01ff, 100%");
  // A verb without an argument leaves a visible marker in the text instead of failing, so a wrong
  // format string still yields a readable message.
  EXPECT_EQ(Sprintf("%v %v"), "%!v(MISSING) %!v(MISSING)");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
}

TEST(Json, WireForm) {
  Json j;
  j["b"] = "x<y>&z";
  j["a"] = ListOrNull(std::nullopt);
  j["c"] = ListOrNull(std::vector<std::string>{});
  j["d"] = std::string("bad\xff", 4);
  j["e"] = "ok\xEF\xBF\xBD\xC3\xA9";  // a real U+FFFD and an é stay as they are
  // Key order is insertion order; null and [] lists differ; HTML characters
  // escaped; each byte that is not UTF-8 is the escape of U+FFFD, not its bytes.
  EXPECT_EQ(DumpJson(j), R"({"b":"x\u003cy\u003e\u0026z","a":null,"c":[],"d":"bad\ufffd","e":"ok)"
                         "\xEF\xBF\xBD\xC3\xA9" R"("})");
  EXPECT_EQ(DumpJson(Json{{"k", 1}}, 4), "{\n    \"k\": 1\n}");
  // Keys are repaired like values. 0xC3 opens a two-byte sequence, but "(" cannot continue it, so
  // only the 0xC3 is replaced and "(" survives. Empty containers stay closed on one line even when
  // indenting.
  EXPECT_EQ(DumpJson(Json{{"k\xff", Json::array({1, "\xC3(", Json::object()})}, {"l", Json::array()}}, 4),
            "{\n    \"k\\ufffd\": [\n        1,\n        \"\\ufffd(\",\n        {}\n    ],\n    \"l\": []\n}");
  std::string appended;
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids. The replacement goes byte by
  // byte, so these three bytes give three escapes, not one.
  AppendJsonString(&appended, "\xED\xA0\x80<\x01");
  EXPECT_EQ(appended, R"("\ufffd\ufffd\ufffd\u003c\u0001")");

  EXPECT_EQ(ToValidUtf8("ok\xC3\xA9"), "ok\xC3\xA9");
  // Same byte-by-byte rule as in the JSON output, but the result is plain text, so U+FFFD appears
  // as its own bytes EF BF BD and not as an escape.
  EXPECT_EQ(ToValidUtf8("\xC3(\xED\xA0\x80"), "\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Outside input: every failure names an offset, never the bytes (they may be
// a password); nesting is bounded; a byte-order mark is not JSON.
TEST(Json, ParseRefusesBrokenInputWithoutQuotingIt) {
  // The two texts stand on either side of the limit: 64 open brackets are still accepted, and the
  // 65th is refused although the text is otherwise valid JSON.
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  const std::string deep65 = std::string(65, '[') + std::string(65, ']');
  // Offsets count bytes from 0. In the trailing data row the object takes bytes 0 to 22, a blank
  // is byte 23, and the stray x is byte 24. The deep objects row is also cut off, yet the depth
  // error is what comes back, so the limit applies while reading and not at the end.
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"object", R"( {"a":[1,2.5e3,"x",true,null]} )", nullptr},
      {"64 levels", deep64, nullptr},
      {"65 levels", deep65, "JSON nested deeper than 64 levels"},
      {"deep objects", Repeat(R"({"a":)", 100000), "JSON nested deeper than 64 levels"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "invalid JSON at byte 0"},
      {"single quotes", "{'action':'set_ldap_info','data':{'password':'Secret-1'}}", "invalid JSON at byte 1"},
      {"bare names", R"({data:{password:"Secret-1"}})", "invalid JSON at byte 1"},
      {"trailing data", R"({"password":"Secret-1"} x)", "invalid JSON at byte 24"},
      {"cut off", R"({"password":"Secret-1)", "unexpected end of JSON input"},
      {"empty", "", "unexpected end of JSON input"},
      {"bad UTF-8 in a string", "\"Secret\xff\"", "invalid JSON at byte 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = ParseJson(c.text);
    if (!c.want) {
      EXPECT_TRUE(j.ok()) << j.error().text();
      continue;
    }
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().text(), c.want);
  }
}

// The scanner gives the same messages as ParseJson and points at the first byte that cannot
// continue the text. In "01" the 0 is already a whole number, so byte 1 is the fault; "trve" fails
// at byte 2. A text that is merely a prefix of something valid, such as "nul", reports the
// unexpected end instead.
TEST(Json, ScanChecksWithoutBuilding) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"object", R"({"a" : [1, -0.5E+2, "\u00e9\"", {}], "b":null})", nullptr},
      {"scalar", " 12 ", nullptr},
      {"64 levels", std::string(64, '[') + std::string(64, ']'), nullptr},
      {"65 levels", std::string(65, '[') + std::string(65, ']'), "JSON nested deeper than 64 levels"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "invalid JSON at byte 0"},
      {"leading zero", "01", "invalid JSON at byte 1"},
      {"bare minus", "-", "unexpected end of JSON input"},
      {"fraction without digits", "1.e5", "invalid JSON at byte 2"},
      {"control character in a string", "\"a\tb\"", "invalid JSON at byte 2"},
      {"bad escape", R"("\x41")", "invalid JSON at byte 2"},
      {"short unicode escape", R"("\u12G4")", "invalid JSON at byte 5"},
      {"trailing comma", R"({"a":1,})", "invalid JSON at byte 7"},
      {"missing colon", R"({"a" 1})", "invalid JSON at byte 5"},
      {"two values", "{} {}", "invalid JSON at byte 3"},
      {"unterminated", R"({"a":"b)", "unexpected end of JSON input"},
      {"literal", "nul", "unexpected end of JSON input"},
      {"wrong literal", "trve", "invalid JSON at byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ScanJson(c.text);
    if (!c.want) {
      EXPECT_TRUE(t.ok()) << t.error().text();
      continue;
    }
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), c.want);
  }
  std::vector<JsonMemberSpan> members;
  // The optional second argument receives the top-level members as slices of the raw text: keys
  // keep their quotes and escapes, and values lose the blanks around them. The nested "x" is not
  // listed on its own. A key must therefore go through DecodeJsonString before it is compared with
  // a name.
  auto t = ScanJson(R"( {"k\u0031" : [1, {"x":2}] ,"s":"v"} )", &members);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, Json::value_t::object);
  // An ASSERT, because the lines below index members[0] and members[1].
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, R"("k\u0031")");
  EXPECT_EQ(members[0].value, R"([1, {"x":2}])");
  EXPECT_EQ(DecodeJsonString(members[0].key), "k1");
  EXPECT_EQ(members[1].value, R"("v")");
  EXPECT_EQ(DecodeJsonString(R"("a\"\\\/\n\ud83d\ude00\ud800x)" "\xff\""), "a\"\\/\n\xF0\x9F\x98\x80\xEF\xBF\xBDx\xEF\xBF\xBD");
}

TEST(Json, ParseAndTypedReads) {
  EXPECT_FALSE(ParseJson("{").ok());
  EXPECT_FALSE(ParseJson("").ok());
  auto j = ParseJson(R"({"s":"v","n":5,"b":true,"l":["x"],"bad":[1]})");
  ASSERT_TRUE(j.ok());
  std::string s;
  int64_t n = 0;
  bool b = false;
  std::optional<std::vector<std::string>> l;
  EXPECT_FALSE(ReadString(*j, "s", &s));
  EXPECT_EQ(s, "v");
  EXPECT_FALSE(ReadInt(*j, "n", &n));
  EXPECT_EQ(n, 5);
  EXPECT_FALSE(ReadBool(*j, "b", &b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(ReadStringList(*j, "l", &l));
  EXPECT_EQ(l, std::vector<std::string>{"x"});
  EXPECT_FALSE(ReadString(*j, "missing", &s));  // absent: unchanged, no error
  EXPECT_EQ(s, "v");
  EXPECT_TRUE(ReadString(*j, "n", &s));  // wrong types are errors
  EXPECT_TRUE(ReadInt(*j, "s", &n));
  EXPECT_TRUE(ReadBool(*j, "s", &b));
  // The member is a list, but its element is a number: the element type is checked too, not just
  // the container.
  EXPECT_TRUE(ReadStringList(*j, "bad", &l));

  // Member names match without regard to case; the last match wins.
  auto folded = ParseJson(R"({"Host":"h1","HOST":"h2","Port":"389","Connected":true})");
  ASSERT_TRUE(folded.ok());
  std::string host, port;
  bool connected = false;
  EXPECT_FALSE(ReadString(*folded, "host", &host));
  EXPECT_EQ(host, "h2");
  EXPECT_FALSE(ReadString(*folded, "port", &port));
  EXPECT_EQ(port, "389");
  EXPECT_FALSE(ReadBool(*folded, "connected", &connected));
  EXPECT_TRUE(connected);
}

// JSON text never holds a raw NUL byte. The parser library takes one as the
// end of the input, which would accept any bytes after it.
TEST(Json, NulByteIsNeverTheEndOfTheText) {
  using namespace std::string_literals;
  // The s suffix builds each string with its full length. As a plain literal, the text would end
  // at its first NUL when converted, and the bytes after it would never reach the parser.
  for (const std::string& text : {"{}\0garbage"s, "3\0"s, "{\"a\":\"x\"}\0{\"a\":\"y\"}"s, "\0"s,
                                 "{\"a\":\"x\0y\"}"s}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    auto j = ParseJson(text);
    ASSERT_FALSE(j.ok());
    EXPECT_NE(j.error().text().find("NUL"), std::string::npos) << j.error().text();
  }
  EXPECT_TRUE(ParseJson(R"({"a":"\u0000"})").ok());  // the escape is fine
}

// A subscriber frees what its callback uses once it has unsubscribed: a
// callback that a Raise has already started must have returned by then.
// The raising thread itself may unsubscribe from inside a callback.
TEST(AbortSignal, UnsubscribeWaitsForARunningCallback) {
  auto signal = std::make_shared<AbortSignal>();
  // entered tells the test that the callback is running, and release keeps it there. Unsubscribe
  // is called only between the two, which puts it in the middle of a running callback. The
  // callback's own wait is limited to ten seconds, so a missing release cannot hang it.
  std::promise<void> entered, release;
  std::atomic<bool> finished{false};
  const uint64_t token = signal->Subscribe([&] {
    entered.set_value();
    release.get_future().wait_for(std::chrono::seconds(10));
    finished = true;
  });
  // Declared ahead of Subscribe because the callback captures it by reference and needs the token
  // that Subscribe has yet to return. The value is in place before the raiser thread starts.
  uint64_t second = 0;
  second = signal->Subscribe([&] { signal->Unsubscribe(second); });  // must not wait for itself
  std::thread raiser([&] { signal->Raise(); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::atomic<bool> finishedWhenReturned{false};
  std::thread unsubscriber([&] {
    signal->Unsubscribe(token);
    // Copies the flag at the moment Unsubscribe returns. Reading finished after the joins would
    // prove nothing, since it is true by then in either case.
    finishedWhenReturned = finished.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // an Unsubscribe that does not wait returns now
  release.set_value();
  unsubscriber.join();
  raiser.join();
  EXPECT_TRUE(finishedWhenReturned);
  signal->Unsubscribe(token);  // after the Raise: returns at once
}

TEST(BoundedQueue, RendezvousHandsOffOnlyToAConsumer) {
  BoundedQueue<int> q(0);
  // Nobody takes: the push times out and the item is withdrawn.
  EXPECT_EQ(q.Push(1, nullptr, 20ms), QueueWait::kTimeout);
  // In a rendezvous, size() counts items on offer, so zero shows that the timed-out push took its
  // item back and no later Pop can receive it.
  EXPECT_EQ(q.size(), 0u);

  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_EQ(q.Push(2), QueueWait::kOk);
    pushed = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(pushed.load());  // still waiting for a consumer
  auto v = q.Pop(nullptr, 1s);
  // Pop may return before the producer has run its next statement, so pushed is certain only after
  // the join.
  producer.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 2);
  EXPECT_TRUE(pushed.load());
}

// An item withdrawn from a rendezvous (its push timed out) leaves the items
// offered before and after it in their order, wherever it stood.
TEST(BoundedQueue, WithdrawnRendezvousItemLeavesTheOthersInOrder) {
  for (size_t withdrawn : {0u, 1u, 2u}) {
    SCOPED_TRACE(withdrawn);
    BoundedQueue<std::string> q(0);
    std::vector<std::thread> producers;
    // Each producer writes just its own element, and the elements are read after that producer has
    // been joined, so no lock is needed.
    std::vector<QueueWait> results(3);
    for (size_t i = 0; i < 3; ++i) {
      producers.emplace_back([&, i] {
        // Only the chosen producer has the short limit. The wait on size() that follows each start
        // lets item i be on offer before the next producer begins, which fixes the order the test
        // compares.
        results[i] = q.Push("item " + std::to_string(i), nullptr, i == withdrawn ? 50ms : 5s);
      });
      // Offered in this order.
      for (int wait = 0; q.size() < i + 1 && wait < 2000; ++wait) std::this_thread::sleep_for(1ms);
    }
    // Joined before any Pop, so its push has already timed out and the consumer below can meet
    // only the two remaining items. The other producers must be joined after the pops, because
    // their pushes end only once the items are taken.
    producers[withdrawn].join();
    EXPECT_EQ(results[withdrawn], QueueWait::kTimeout);
    EXPECT_EQ(q.size(), 2u);
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto v = q.Pop(nullptr, 1s);
      if (v) got.push_back(*v);
    }
    for (size_t i = 0; i < 3; ++i) {
      if (i != withdrawn) producers[i].join();
    }
    std::vector<std::string> want;
    for (size_t i = 0; i < 3; ++i) {
      if (i != withdrawn) want.push_back("item " + std::to_string(i));
    }
    EXPECT_EQ(got, want);
    for (size_t i = 0; i < 3; ++i) {
      if (i != withdrawn) {
        EXPECT_EQ(results[i], QueueWait::kOk) << i;
      }
    }
  }
}

TEST(BoundedQueue, CapacityTimeoutAndCancel) {
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.Push(1, nullptr, 0ms), QueueWait::kOk);  // room: returns at once
  EXPECT_EQ(q.Push(2, nullptr, 20ms), QueueWait::kTimeout);

  auto cancel = std::make_shared<AbortSignal>();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel->Raise();
  });
  EXPECT_EQ(q.Push(3, cancel), QueueWait::kCancelled);  // no timeout: only the cancel ends it
  canceller.join();

  QueueWait why{};
  // The queue still holds 1, since the pushes of 2 and 3 never stored anything. The first Pop
  // takes it despite the raised signal. The second finds the queue empty and reports kCancelled,
  // and the third, without a signal, reports kTimeout.
  EXPECT_EQ(q.Pop(cancel, -1ms, &why), std::optional<int>(1));  // an item wins over a raised cancel
  EXPECT_EQ(q.Pop(cancel, -1ms, &why), std::nullopt);
  EXPECT_EQ(why, QueueWait::kCancelled);
  EXPECT_EQ(q.Pop(nullptr, 10ms, &why), std::nullopt);
  EXPECT_EQ(why, QueueWait::kTimeout);
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  for (size_t capacity : {0u, 1u, 300u}) {
    SCOPED_TRACE(capacity);
    BoundedQueue<int> q(capacity);
    constexpr int kProducers = 4, kPerProducer = 500;
    // The count reveals a lost item, and the sum reveals one lost while another came twice.
    // Producer p sends p * 1000 + 1 to p * 1000 + 500, so values do not repeat; in total that is
    // 2000 items with the sum 3501000.
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    auto done = std::make_shared<AbortSignal>();
    std::vector<std::thread> threads;
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&] {
        // The loop tests whether there is a value, not whether it is nonzero. It ends once the
        // queue is empty and done is raised.
        while (auto v = q.Pop(done)) {
          sum += *v;
          ++count;
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_EQ(q.Push(p * 1000 + i), QueueWait::kOk);
      });
    }
    for (auto& t : producers) t.join();
    while (q.size() > 0) std::this_thread::sleep_for(1ms);
    // Raised only after the producers are joined and the queue has drained. Earlier, a consumer
    // could find the queue empty for a moment and leave while items were still to come.
    done->Raise();
    for (auto& t : threads) t.join();
    long want = 0;
    for (int p = 0; p < kProducers; ++p)
      for (int i = 1; i <= kPerProducer; ++i) want += p * 1000 + i;
    EXPECT_EQ(count.load(), kProducers * kPerProducer);
    EXPECT_EQ(sum.load(), want);
  }
}

// Runs handed over whole: order kept and nothing lost or doubled, whatever
// the capacity and however the consumer's runs fall.
TEST(BoundedQueue, RunsKeepOrderAndLoseNothing) {
  for (size_t capacity : {0u, 1u, 7u, 300u}) {
    SCOPED_TRACE(capacity);
    BoundedQueue<int> q(capacity);
    constexpr int kItems = 2000;
    std::vector<int> got;
    // No ASSERT in the threads' loops: a failure ends them, and the test
    // still joins.
    std::thread consumer([&] {
      std::vector<int> run;
      // The requested maximum walks from 1 to 150 and starts again, so the consumer's runs do not
      // line up with the producer's. The min keeps it from asking for more than is still due.
      for (size_t max = 1; got.size() < size_t{kItems}; max = max % 150 + 1) {
        run.clear();
        const size_t taken = q.PopSome(&run, std::min(max, kItems - got.size()), nullptr, 5s);
        EXPECT_GT(taken, 0u);
        EXPECT_LE(run.size(), max);
        if (taken == 0) break;
        got.insert(got.end(), run.begin(), run.end());
      }
    });
    std::vector<int> items;
    // Run lengths grow 1, 2, 3 and so on. The first 62 runs make 1953 items and the 63rd carries
    // the last 47, so many runs exceed the capacities 0, 1 and 7 and must go in piece by piece. A
    // finished PushAll leaves the vector empty, ready for the next run.
    for (int i = 0, n = 1; i < kItems; n = n % 230 + 1) {
      for (int k = 0; k < n && i < kItems; ++k) items.push_back(i++);
      const QueueWait pushed = q.PushAll(&items, nullptr, 5s);
      EXPECT_EQ(pushed, QueueWait::kOk);
      EXPECT_TRUE(items.empty());
      if (pushed != QueueWait::kOk) break;
    }
    consumer.join();
    std::vector<int> want(kItems);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(q.size(), 0u);
  }
}

// A run that does not fit keeps what was not stored; a raised cancel ends
// the wait; PopSome takes what is there, not more than asked.
TEST(BoundedQueue, RunsThatCannotFinish) {
  for (size_t capacity : {0u, 3u}) {
    SCOPED_TRACE(capacity);
    BoundedQueue<std::string> q(capacity);
    std::vector<std::string> run{"a", "b", "c", "d", "e"};
    EXPECT_EQ(q.PushAll(&run, nullptr, 20ms), QueueWait::kTimeout);
    // With room for three, a, b and c are stored and d and e stay with the caller. With capacity 0
    // and no consumer nothing is handed over, so all five stay.
    const std::vector<std::string> left = capacity == 0 ? std::vector<std::string>{"a", "b", "c", "d", "e"}
                                                        : std::vector<std::string>{"d", "e"};
    EXPECT_EQ(run, left);  // none moved from
    EXPECT_EQ(q.size(), capacity);

    auto cancel = std::make_shared<AbortSignal>();
    cancel->Raise();
    EXPECT_EQ(q.PushAll(&run, cancel), QueueWait::kCancelled);
    EXPECT_EQ(run, left);

    std::vector<std::string> out;
    QueueWait why{};
    EXPECT_EQ(q.PopSome(&out, 2, nullptr, 0ms, &why), capacity == 0 ? 0u : 2u);
    EXPECT_EQ(why, capacity == 0 ? QueueWait::kTimeout : QueueWait::kOk);
    if (capacity > 0) {
      EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(q.PopSome(&out, 10, cancel, 0ms, &why), 1u);  // an item wins over a raised cancel
      EXPECT_EQ(out.back(), "c");
    }
    EXPECT_EQ(q.PopSome(&out, 10, cancel, -1ms, &why), 0u);
    EXPECT_EQ(why, QueueWait::kCancelled);
  }
}

// One helper takes the jobs in the order submitted; a throw ends only its
// job; Wait returns once all have ended.
TEST(WorkerPool, OneHelperRunsInOrderAndAThrowEndsOnlyItsJob) {
  WorkerPool pool(1);
  ASSERT_EQ(pool.helpers(), 1u);
  std::vector<int> ran;  // the helper's until Wait returns
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit([&ran, i] {
      // Jobs 3, 13, 23, 33 and 43 throw, which leaves 45 that record their number. With a single
      // helper, job 3 is also the first to throw, so its message is the one kept.
      if (i % 10 == 3) throw std::runtime_error("job " + std::to_string(i) + " broke");
      ran.push_back(i);
    }));
  }
  pool.Wait();
  ASSERT_EQ(ran.size(), 45u);
  EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
  EXPECT_EQ(pool.thrown(), 5u);
  EXPECT_EQ(pool.firstThrown().text(), "job 3 broke");
}

// Many helpers lose no job; Wait sees every one's effect.
TEST(WorkerPool, ManyHelpersLoseNothing) {
  WorkerPool pool(4);
  std::atomic<int64_t> sum{0};
  for (int round = 0; round < 3; ++round) {
    // One round adds 1 + 2 + ... + 1000 = 500500, and the sum is not reset, so the third round
    // ends at 1501500. Wait leaves the pool open for more jobs. The sum is atomic because several
    // helpers add to it at once.
    for (int i = 1; i <= 1000; ++i) pool.Submit([&sum, i] { sum += i; });
    pool.Wait();
    EXPECT_EQ(sum.load(), (round + 1) * 500500);
  }
}

// Without helpers the caller runs the jobs, in order, in Wait or RunOne.
TEST(WorkerPool, WithoutHelpersTheCallerRunsThem) {
  WorkerPool pool;
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) pool.Submit([&ran, i] { ran.push_back(i); });
  EXPECT_TRUE(ran.empty());
  // RunOne runs the oldest queued job on the calling thread and returns false when none is left,
  // as the last line of the test checks.
  EXPECT_TRUE(pool.RunOne());
  EXPECT_EQ(ran, std::vector<int>({0}));
  pool.Wait();
  EXPECT_EQ(ran, std::vector<int>({0, 1, 2}));
  EXPECT_FALSE(pool.RunOne());
}

// Stop drops the queued jobs, lets the running one end, and refuses more.
TEST(WorkerPool, StopDropsWhatWaitsAndLetsTheRunningJobEnd) {
  WorkerPool pool(1);
  std::promise<void> started, release;
  auto go = release.get_future().share();
  std::atomic<int> ended{0};
  pool.Submit([&] {
    started.set_value();
    go.wait();
    ++ended;
  });
  for (int i = 0; i < 5; ++i) pool.Submit([&] { ++ended; });
  // Without this wait, Stop could find the first job still queued and drop it too. That job then
  // blocks the only helper until release is set, after Stop, so none of the five behind it can
  // start. Join comes last, once the running job is able to end.
  started.get_future().wait();
  pool.Stop();
  EXPECT_FALSE(pool.Submit([&] { ++ended; }));
  release.set_value();
  pool.Join();
  EXPECT_EQ(ended.load(), 1);
}

// A wake-up not yet seen ends the wait at once and is seen after; without
// one the wait lasts its time; the stop signal ends it, from another thread
// too.
TEST(WakeUps, AWakeUpOrTheStopEndsTheWait) {
  WakeUps w;
  auto stop = std::make_shared<AbortSignal>();
  // The caller holds the count it has seen, and WaitFor compares it with the current one. Wake
  // comes after this read, so the hour-long wait below returns at once and brings seen up to date.
  // The result is true only for the stop; a wake-up and a passed time both give false.
  uint64_t seen = w.Count();
  w.Wake();
  EXPECT_FALSE(w.WaitFor(std::chrono::hours(1), &seen, stop));
  EXPECT_EQ(seen, w.Count());
  EXPECT_FALSE(w.WaitFor(10ms, &seen, stop));  // nothing new: the tick passes
  std::thread raiser([stop] {
    std::this_thread::sleep_for(20ms);
    stop->Raise();
  });
  EXPECT_TRUE(w.WaitFor(std::chrono::hours(1), &seen, stop));
  raiser.join();
  EXPECT_TRUE(w.WaitFor(std::chrono::hours(1), &seen, stop));  // raised before the wait
}

// Quota divided by period, rounded up: 150000 / 100000 gives 2, 400001 / 100000 gives 5, and even
// 1000 / 100000 gives 1. No limit, a quota or period of zero, a negative quota and unreadable text
// all give none, so a bad file never turns into a limit.
TEST(UsableCpus, QuotaFiles) {
  const std::optional<unsigned> none;
  struct V2 {
    std::string text;
    std::optional<unsigned> want;
  } v2[] = {
      {"max 100000\n", none},     {"150000 100000\n", 2u}, {"100000 100000", 1u}, {"50000 100000\n", 1u},
      {"400001 100000\n", 5u},    {"0 100000\n", none},    {"-1 100000", none},   {"150000\n", none},
      {"150000 0\n", none},       {"1.5 1\n", none},       {"", none},            {"garbage", none},
  };
  for (const auto& c : v2) EXPECT_EQ(cpus::FromCpuMax(c.text), c.want) << c.text;
  struct V1 {
    std::string quota, period;
    std::optional<unsigned> want;
  } v1[] = {
      {"-1\n", "100000\n", none}, {"250000\n", "100000\n", 3u}, {"100000", "100000", 1u},
      {"1000", "100000", 1u},      {"100000", "0", none},          {"x", "100000", none},
      {"", "", none},
  };
  for (const auto& c : v1) EXPECT_EQ(cpus::FromCfsQuota(c.quota, c.period), c.want) << c.quota << "/" << c.period;
}

// A fake /sys/fs/cgroup per case: the files it holds and the process's
// /proc/self/cgroup text.
TEST(UsableCpus, CgroupTrees) {
  const std::optional<unsigned> none;
  const std::string v2 = "sys/fs/cgroup/";
  const std::string v1 = "sys/fs/cgroup/cpu,cpuacct/";
  // The smallest quota on the path from the process's group upwards counts: 8 CPUs on the service
  // and 1.5 on its parent give 2. Where the path does not exist under the mount, as in a
  // container, the file at the mount itself is used. For v1 only the controller named exactly cpu
  // matters, not cpuacct or cpuset. Without a usable line for the process, an existing cpu.max is
  // ignored.
  struct Case {
    const char* name;
    std::string procCgroup;
    std::map<std::string, std::string> files;
    std::optional<unsigned> want;
  } cases[] = {
      {"v2: the service's own quota", "0::/system.slice/orvxia.service\n",
       {{v2 + "system.slice/orvxia.service/cpu.max", "200000 100000\n"}, {v2 + "system.slice/cpu.max", "max 100000\n"}},
       2u},
      {"v2: a parent's smaller quota counts", "0::/system.slice/orvxia.service\n",
       {{v2 + "system.slice/orvxia.service/cpu.max", "800000 100000\n"}, {v2 + "system.slice/cpu.max", "150000 100000\n"}},
       2u},
      {"v2: no quota anywhere", "0::/user.slice/session-1.scope\n",
       {{v2 + "user.slice/session-1.scope/cpu.max", "max 100000\n"}, {v2 + "user.slice/cpu.max", "max 100000\n"}},
       none},
      {"v2: a container sees its host's path; the mount is its own cgroup", "0::/kubepods/pod1/abc\n",
       {{v2 + "cpu.max", "250000 100000\n"}}, 3u},
      {"v1: cpu and cpuacct mounted together", "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n",
       {{v1 + "docker/abc/cpu.cfs_quota_us", "50000\n"}, {v1 + "docker/abc/cpu.cfs_period_us", "100000\n"}}, 1u},
      {"v1: unlimited quota", "4:cpu,cpuacct:/user.slice\n",
       {{v1 + "user.slice/cpu.cfs_quota_us", "-1\n"}, {v1 + "user.slice/cpu.cfs_period_us", "100000\n"}}, none},
      {"v1: cpu mounted alone, quota on the parent", "1:cpu:/a/b\n2:cpuacct:/a/b\n",
       {{"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "300000"}, {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000"},
        {"sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "-1"}, {"sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000"}},
       3u},
      {"v1: only the cpu controller sets a quota", "2:cpuacct:/a\n3:cpuset:/a\n",
       {{"sys/fs/cgroup/cpuacct/a/cpu.cfs_quota_us", "100000"}, {"sys/fs/cgroup/cpuacct/a/cpu.cfs_period_us", "100000"}},
       none},
      {"hybrid: the v1 cpu quota beside an empty unified tree", "0::/x\n1:cpu:/x\n",
       {{"sys/fs/cgroup/unified/x/cgroup.procs", ""}, {"sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "200000"},
        {"sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000"}},
       2u},
      {"no cgroup text", "", {{v2 + "cpu.max", "100000 100000\n"}}, none},
      {"broken lines are skipped", "garbage\n0:\n0::relative\n", {{v2 + "cpu.max", "100000 100000\n"}}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/cpus-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    for (const auto& [path, text] : c.files) {
      // ofstream does not create directories. The temporary stream on the next line is closed at
      // the end of its statement, so the text is on file before CgroupLimit reads it.
      std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
      std::ofstream(root + "/" + path) << text;
    }
    EXPECT_EQ(cpus::CgroupLimit(c.procCgroup, root), c.want);
    std::filesystem::remove_all(root);
  }
}

TEST(UsableCpus, TheSmallerLimitAtLeastOne) {
  const std::optional<unsigned> none;
  // The first two arguments are optional limits, and the smaller one present wins. The last is the
  // fallback when neither is known, and a fallback of 0 is raised to 1, so callers can size a pool
  // from the result.
  EXPECT_EQ(cpus::Combine(4u, 2u, 16), 2u);
  EXPECT_EQ(cpus::Combine(2u, 4u, 16), 2u);
  EXPECT_EQ(cpus::Combine(3u, none, 16), 3u);
  EXPECT_EQ(cpus::Combine(none, 5u, 16), 5u);
  EXPECT_EQ(cpus::Combine(none, none, 16), 16u);
  EXPECT_EQ(cpus::Combine(none, none, 0), 1u);  // hardware_concurrency() may not know
}

// Run by OneUnderTaskset in a child process: prints the child's count.
TEST(UsableCpus, PrintedForAParent) {
  // In an ordinary run the variable is unset and the test is skipped. OneUnderTaskset sets it and
  // selects this test by name, so renaming the test or the variable means changing the command
  // there too.
  if (!std::getenv("ORVXIA_PRINT_USABLE_CPUS")) GTEST_SKIP() << "only as the child of OneUnderTaskset";
  std::printf("usable cpus: %u\n", UsableCpus());
}

// The real process under taskset: the affinity mask alone limits it.
TEST(UsableCpus, OneUnderTaskset) {
  if (::system("taskset -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset";
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  // Takes up to two CPUs from the process's own mask instead of assuming 0 and 1, which a
  // container or an outer taskset may have excluded.
  std::vector<int> allowed;
  for (int i = 0; i < CPU_SETSIZE && allowed.size() < 2; ++i) {
    if (CPU_ISSET(i, &mine)) allowed.push_back(i);
  }
  ASSERT_FALSE(allowed.empty());
  // Resolved here, because inside the command /proc/self would refer to whichever program reads it
  // and not to this test.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // Returns 0 when the child cannot be started or prints no count. A real count is at least 1, so
  // 0 fails the comparisons below.
  auto childCount = [&](const std::string& list) -> unsigned {
    const std::string cmd = "ORVXIA_PRINT_USABLE_CPUS=1 taskset -c " + list + " '" + self +
                            "' --gtest_filter=UsableCpus.PrintedForAParent";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 0;
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    const size_t at = out.find("usable cpus: ");
    // 13 is the length of "usable cpus: ", so atoi starts at the digits. The text has to match
    // what PrintedForAParent prints.
    return at == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(out.c_str() + at + 13));
  };
  EXPECT_EQ(childCount(std::to_string(allowed[0])), 1u);
  // Two CPUs give two, unless the cgroup's quota allows only one.
  if (allowed.size() == 2 && UsableCpus() >= 2) {
    EXPECT_EQ(childCount(std::to_string(allowed[0]) + "," + std::to_string(allowed[1])), 2u);
  }
}

}  // namespace
}  // namespace orvxia
