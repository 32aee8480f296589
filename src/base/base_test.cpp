#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/sha1.hpp"
#include "base/sha256.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "base/time_scale.hpp"
#include "base/uuid.hpp"

using namespace trel::base;
using namespace std::chrono_literals;

TEST(Error, ErrorfPrintsAndWrapsEveryErrorArgument) {
  const Error sentinel = Error::New("received a 400-series error from the server");
  Error other = Error::New("other");
  Error e = Errorf("{}: {} and {}", sentinel, "body", other);
  EXPECT_EQ(e.What(), "received a 400-series error from the server: body and other");
  Error outer = Errorf("request failed, error: {}", e);
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_TRUE(Is(outer, other));
  EXPECT_FALSE(
      Is(outer, Error::New("received a 400-series error from the server")));  // identity, not text
}

TEST(Error, JoinKeepsEveryCauseAndAsFindsPayloads) {
  struct Fault {
    int code;
  };
  Error a = Error::Wrap("fault", {}, Fault{7});
  // The payload lies two levels down: the join holds the "second" error, which wraps `a`, so As
  // must walk through both to find the 7.
  Error joined = Join({Error::New("first"), Errorf("second: {}", a)});
  EXPECT_EQ(joined.What(), "first\nsecond: fault");
  ASSERT_NE(As<Fault>(joined), nullptr);
  EXPECT_EQ(As<Fault>(joined)->code, 7);
  EXPECT_EQ(As<int>(joined), nullptr);
}

TEST(Error, SysErrorReadsLikeTheSystemAndKeepsErrno) {
  Error e = SysError("open", "/x/ASSETMAP.xml", ENOENT);
  // The reason is in lower case, unlike strerror's "No such file or directory", so that it reads
  // on within a longer message.
  EXPECT_EQ(e.What(), "open /x/ASSETMAP.xml: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_FALSE(Is(e, ErrPermission));
  // The errno must survive wrapping, or a caller that adds context to an error could no longer
  // branch on ENOENT.
  EXPECT_EQ(ErrnoOf(Errorf("wrapped: {}", e)), ENOENT);
  EXPECT_TRUE(Is(SysError("stat", "/x", EACCES), ErrPermission));
  EXPECT_EQ(SysError("stat", "/x", EACCES).What(), "stat /x: permission denied");
}

TEST(Duration, FormatsLikeGo) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},       {90s, "1m30s"},     {5min, "5m0s"},     {1h + 30min, "1h30m0s"},
      {1500ms, "1.5s"}, {250ms, "250ms"},   {1500us, "1.5ms"},  {42ns, "42ns"},
      {-2min, "-2m0s"}, {100h, "100h0m0s"}, {1001ms, "1.001s"}, {2us, "2µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.text;
}

TEST(Duration, ParsesTheGrammarAndRefusesTheRest) {
  struct Case {
    const char* text;
    Duration d;
  } good[] = {{"5m", 5min},       {"1m30s", 90s},
              {"1.5h", 90min},    {"0", 0s},
              {"-1.5s", -1500ms}, {"+10s", 10s},
              {"300ms", 300ms},   {"2us", 2us},
              {"2µs", 2us},       {"1h1m1s1ms1us1ns", 3661001001001ns},
              {".5s", 500ms}};
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().What();
    EXPECT_EQ(*d, c.d) << c.text;
  }
  for (const char* bad : {"", "5", "m", "5x", "1.s5", "-", "s5", " 5s", "."}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(ParseDuration("").error().What(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("5").error().What(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5x").error().What(), "time: unknown unit \"x\" in duration \"5x\"");
}

TEST(Quote, EscapesAsGo) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {{"plain", "\"plain\""},
               {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
               {"tab\tnl\n", "\"tab\\tnl\\n\""},
               {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
               {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
               {"bad\xff", "\"bad\\xff\""},
               {"\xc2\x85", "\"\\u0085\""}};
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

TEST(Encoding, Base64AndHexRoundTrip) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(*Base64Decode("Zm8="), "fo");
  EXPECT_EQ(*Base64Decode("Zg=="), "f");
  // Three different refusals: a length that is not a multiple of four, padding before the last
  // data character, and a character outside the alphabet.
  EXPECT_FALSE(Base64Decode("Zg="));
  EXPECT_FALSE(Base64Decode("Z=g="));
  EXPECT_FALSE(Base64Decode("Zm9v!A=="));
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0g"));
}

TEST(Uuid, ParsesEveryAcceptedFormToTheSameValue) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const std::string& form :
       {canonical, std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "urn:uuid:" + canonical,
        "URN:UUID:" + canonical, "{" + canonical + "}",
        std::string("6ba7b8109dad11d180b400c04fd430c8")}) {
    auto u = Uuid::Parse(form);
    ASSERT_TRUE(u) << form;
    EXPECT_EQ(u->String(), canonical);
  }
  for (const std::string& bad :
       {std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c"),
        std::string("6ba7b810x9dad-11d1-80b4-00c04fd430c8"), "(" + canonical + ")",
        std::string("zba7b8109dad11d180b400c04fd430c8"), std::string("")}) {
    EXPECT_FALSE(Uuid::Parse(bad)) << bad;
  }
  EXPECT_EQ(Uuid::Parse("abc").error().What(), "invalid UUID length: 3");
  EXPECT_TRUE(Uuid().IsNil());
}

TEST(Sha1, StreamsPiecesToTheDigestOfTheWhole) {
  Sha1 whole;
  whole.Update("abc");
  EXPECT_EQ(whole.FinishBase64().value(), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");  // FIPS 180 example
  const std::string text(100000, 'x');
  Sha1 oneGo, pieces;
  oneGo.Update(text);
  // SHA-1 works on blocks of 64 bytes and 333 is 5 * 64 + 13, so the pieces end at shifting places
  // within a block. The last piece is short: 300 * 333 leaves 100 bytes, and substr stops at the
  // end.
  for (size_t at = 0; at < text.size(); at += 333)
    pieces.Update(std::string_view(text).substr(at, 333));
  EXPECT_EQ(pieces.Finish().value(), oneGo.Finish().value());
  EXPECT_EQ(Sha1().FinishBase64().value(), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");  // no bytes
}

// A copy is a point to go back to: what either is fed afterwards leaves the other as it was.
TEST(Sha1, ACopyGoesOnIndependently) {
  Sha1 a;
  a.Update("ab");
  Sha1 b = a;
  a.Update("c");
  b.Update("x");
  Sha1 abx;
  abx.Update("abx");
  EXPECT_EQ(a.FinishBase64().value(), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(b.FinishBase64().value(), abx.FinishBase64().value());
  Sha1 assigned;
  assigned.Update("zzz");
  Sha1 start;
  assigned = start;
  EXPECT_EQ(assigned.FinishBase64().value(), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
}

TEST(Text, TrimCaseReplaceAndLocalNames) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xa0x\xa0"), "\xa0x\xa0");  // only ASCII blanks
  EXPECT_EQ(ToLower("MiXeD-09\xc3\x89"), "mixed-09\xc3\x89");
  EXPECT_TRUE(EqualFold("UTF-8", "utf-8"));
  EXPECT_FALSE(EqualFold("utf-8", "utf8"));
  // Never looks inside what it put in: a replacement holding the text does not loop.
  EXPECT_EQ(ReplaceAll("aXbXX", "X", "XX"), "aXXbXXXX");
  EXPECT_EQ(ReplaceAll("abc", "", "-"), "abc");
  EXPECT_EQ(LocalName("ns:Asset"), "Asset");
  EXPECT_EQ(LocalName("Asset"), "Asset");
  EXPECT_EQ(LocalName("a:b:c"), "b:c");
}

TEST(Error, MaskedHidesEverySecretAndKeepsTheCause) {
  const Error cause = Error::New("auth pw=s3cret failed, again s3cret");
  const Error masked = Masked(cause, "s3cret", "xxxxx");
  EXPECT_EQ(masked.What(), "auth pw=xxxxx failed, again xxxxx");
  EXPECT_TRUE(Is(masked, cause));
  EXPECT_TRUE(Masked(cause, "absent", "x").SameAs(cause));
  EXPECT_TRUE(Masked(cause, "", "x").SameAs(cause));
}

TEST(Sha256, StreamsPiecesToTheHexOfTheWhole) {
  Sha256 abc;
  abc.Update("abc");
  EXPECT_EQ(abc.FinishHex().value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // FIPS 180
  EXPECT_EQ(abc.FinishHex().error().What(), "sha256 digest unavailable");         // spent
  const std::string text(100000, 'x');
  Sha256 oneGo, pieces;
  oneGo.Update(text);
  for (size_t at = 0; at < text.size(); at += 333)
    pieces.Update(std::string_view(text).substr(at, 333));
  EXPECT_EQ(pieces.FinishHex().value(), oneGo.FinishHex().value());
  EXPECT_EQ(Sha256().FinishHex().value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");  // no bytes
}

TEST(Uuid, NewSHA1MatchesTheRfcNamespaceExample) {
  // uuid5(NAMESPACE_DNS, "python.org"), a value published with several independent libraries.
  Uuid dns = *Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  Uuid u = Uuid::NewSHA1(dns, "python.org");
  EXPECT_EQ(u.String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The version is the first digit of the third group, the 5 of "5372".
  EXPECT_EQ(u.Version(), 5);
}

TEST(Path, JoinCleanAndContainment) {
  EXPECT_EQ(JoinPath("/pkg", "/etc/x"), "/pkg/etc/x");
  EXPECT_EQ(JoinPath("/pkg/", "a//b/./c"), "/pkg/a/b/c");
  EXPECT_EQ(JoinPath("/pkg", "../x"), "/x");
  EXPECT_EQ(JoinPath({"a", "", "b"}), "a/b");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_TRUE(WithinDir("/pkg", "/pkg/a/b"));
  EXPECT_TRUE(WithinDir("/pkg/", "/pkg"));
  EXPECT_FALSE(WithinDir("/pkg", "/pkgx/a"));
  EXPECT_FALSE(WithinDir("/pkg", JoinPath("/pkg", "../etc/passwd")));
  EXPECT_TRUE(WithinDir("/", "/anything"));
  for (const char* ok : {"a", "a/b.mxf", "a/../b", "./a"}) EXPECT_TRUE(IsLocalName(ok)) << ok;
  for (const char* bad : {"", "/etc/passwd", "..", "../x", "a/../../x", ".", "a/.."})
    EXPECT_FALSE(IsLocalName(bad)) << bad;
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(DirName("/a/b"), "/a");
  auto abs = AbsPath("x/../y");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->front(), '/');
  EXPECT_EQ(BaseName(*abs), "y");
}

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  std::atomic<int> calls{0};
  // The registration must be kept in a variable: a discarded one would be destroyed at once and
  // take the callback with it.
  auto reg = child.OnCancel([&] { calls++; });
  EXPECT_FALSE(child.Done());
  cancelParent();
  cancelParent();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->What(), "context canceled");
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  // Registering on a done context runs the callback at once.
  auto late = child.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, ChildCancelLeavesParentAndReleasedCallbackNeverRuns) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  bool ran = false;
  {
    auto reg = parent.OnCancel([&] { ran = true; });
  }
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancelParent();
  EXPECT_FALSE(ran);
}

TEST(Context, DeadlinesExpireAndWakeSleepers) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(SleepFor(ctx, 5s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->What(), "context deadline exceeded");
  // A child inherits the earlier deadline of its parent.
  auto [p, c1] = WithTimeout(Context::Background(), 30ms);
  // The hour has no effect, because the parent's 30 ms end first. The child then reports the
  // parent's reason, a passed deadline, and not a plain cancellation.
  auto [ch, c2] = WithTimeout(p, 1h);
  EXPECT_TRUE(ch.WaitFor(5s));
  EXPECT_TRUE(Is(*ch.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

TEST(Context, ConcurrentCancelAndRegisterRace) {
  // Many rounds, to meet different interleavings. A callback registered before the cancel runs on
  // the other thread, a later one at once on this thread; either way the ten add up.
  for (int round = 0; round < 200; round++) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::thread t([&, c = cancel] { c(); });
    std::vector<CancelRegistration> regs;
    for (int i = 0; i < 10; i++) regs.push_back(ctx.OnCancel([&] { calls++; }));
    // The join has to come before the count, since the other thread may still be running callbacks
    // that were registered in time.
    t.join();
    EXPECT_EQ(calls.load(), 10);
  }
}

TEST(TaskGroup, FirstErrorCancelsTheGroupContext) {
  TaskGroup group(Context::Background());
  std::atomic<bool> sawCancel{false};
  // Only the failure of the second task can end this wait early. Without that cancellation it
  // would last ten seconds and leave `sawCancel` false.
  group.Go([&]() -> Status {
    sawCancel = group.GroupContext().WaitFor(10s);
    return Ok();
  });
  group.Go([]() -> Status { return Fail(Error::New("first")); });
  auto st = group.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "first");
  EXPECT_TRUE(sawCancel.load());
}

TEST(TaskGroup, RunsEveryTaskOnNoMoreThreadsThanItsWidth) {
  constexpr int kWidth = 4;
  TaskGroup group(kWidth);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> now{0}, peak{0}, done{0};
  // The first tasks hold their threads until every Go below has returned: a Go that waited for a
  // free thread would keep them waiting until they give up.
  auto [released, release] = WithCancel(Context::Background());
  std::atomic<bool> gaveUp{false};
  auto task = [&, released = released]() -> Status {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    int n = ++now;
    // Raises `peak` to at least `n`. A failed exchange reloads `p`, so the loop ends once another
    // thread has stored as much: with n = 3 and a rival's 4, 3 > 4 is false.
    for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
    }
    if (!released.WaitFor(10s)) gaveUp = true;
    now--;
    done++;
    return Ok();
  };
  for (int i = 0; i < 500; i++) group.Go(task);
  // A task may start more tasks of its group; they queue behind the others.
  group.Go([&]() -> Status {
    for (int i = 0; i < 20; i++) group.Go(task);
    return Ok();
  });
  // Waits up to ten seconds for all four threads to hold a task. Releasing earlier could let the
  // queue drain before `peak` reached the width, and the exact comparison below would fail.
  for (int i = 0; i < 1000 && now.load() < kWidth; i++) std::this_thread::sleep_for(10ms);
  release();
  EXPECT_TRUE(group.Wait());
  EXPECT_FALSE(gaveUp.load());
  EXPECT_EQ(done.load(), 520);
  EXPECT_EQ(peak.load(), kWidth);
  EXPECT_LE(threads.size(), static_cast<size_t>(kWidth));
}

TEST(BoundedPool, NeverRunsMoreThanTheLimitAndKeepsFirstError) {
  BoundedPool pool(3);
  std::atomic<int> now{0}, peak{0}, done{0};
  for (int i = 0; i < 30; i++) {
    pool.Submit([&, i]() -> Status {
      int n = ++now;
      for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
      }
      std::this_thread::sleep_for(2ms);
      now--;
      done++;
      // Two tasks fail so that "first" means something: with three slots, task 20 comes up many
      // tasks after task 5, whose error is the one to be kept.
      if (i == 5) return Fail(Error::New("task 5"));
      if (i == 20) return Fail(Error::New("task 20"));
      return Ok();
    });
  }
  auto st = pool.Wait();
  EXPECT_EQ(done.load(), 30);  // running tasks are not cancelled
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "task 5");
}

TEST(BoundedPool, CollectAllJoinsEveryError) {
  BoundedPool pool(2, ErrorPolicy::kCollectAll);
  for (int i = 0; i < 4; i++)
    pool.Submit([i]() -> Status { return Fail(Error::New("e" + std::to_string(i))); });
  auto st = pool.Wait();
  ASSERT_FALSE(st);
  for (int i = 0; i < 4; i++)
    EXPECT_NE(st.error().What().find("e" + std::to_string(i)), std::string::npos);
  BoundedPool zero(0);  // a limit below one still runs tasks, one at a time
  int ran = 0;
  zero.Submit([&]() -> Status {
    ran++;
    return Ok();
  });
  EXPECT_TRUE(zero.Wait());
  EXPECT_EQ(ran, 1);
}

// A freed slot wakes one submitter and a handed-over task one worker: with every waiter woken for
// every event, each of many short tasks cost a storm of context switches.
TEST(BoundedPool, ShortTasksDoNotWakeEveryWorker) {
  constexpr int kTasks = 20000;
  auto voluntarySwitches = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
  };
  BoundedPool pool(15);
  std::atomic<int> ran{0};
  const long before = voluntarySwitches();
  for (int i = 0; i < kTasks; i++)
    pool.Submit([&]() -> Status {
      ran++;
      return Ok();
    });
  EXPECT_TRUE(pool.Wait());
  const long switches = voluntarySwitches() - before;
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_LT(switches, 3 * kTasks);
}

TEST(ForEachIndex, EveryIndexOnceOnAtMostWidthThreads) {
  // Widths below one must behave as one, hence the max in the peak check; 64 is more than the 50
  // indexes there are.
  for (int width : {-1, 0, 1, 4, 64}) {
    SCOPED_TRACE(width);
    constexpr size_t kCount = 50;
    std::vector<std::atomic<int>> seen(kCount);
    std::atomic<int> now{0}, peak{0};
    auto st = ForEachIndex(kCount, width, ErrorPolicy::kCollectAll, [&](size_t i) -> Status {
      int n = ++now;
      for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
      }
      std::this_thread::sleep_for(1ms);
      seen[i]++;
      now--;
      // Under kCollectAll neither failure may stop the rest: the indexes after 7 and 30 must still
      // be seen once, and both messages must come back.
      if (i == 7 || i == 30) return Fail(Error::New("index " + std::to_string(i)));
      return Ok();
    });
    for (size_t i = 0; i < kCount; i++) EXPECT_EQ(seen[i].load(), 1) << i;
    EXPECT_LE(peak.load(), std::max(width, 1));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find("index 7"), std::string::npos);
    EXPECT_NE(st.error().What().find("index 30"), std::string::npos);
  }
  EXPECT_TRUE(ForEachIndex(0, 8, ErrorPolicy::kFirst, [](size_t) -> Status { return Ok(); }));
}

TEST(Mailbox, HoldsOneValueAndHonoursCancellation) {
  Mailbox<int> box;
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(box.Put(ctx, 1));
  // Replace overwrites the 1 without waiting, where a second Put would block on the full box.
  box.Replace(2);
  EXPECT_EQ(*box.Take(ctx), 2);
  EXPECT_TRUE(box.Put(ctx, 3));
  // The delay gives the Put below time to start waiting. If the cancel wins all the same, the box
  // is still full and the result is the same false.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(box.Put(ctx, 4));  // full until cancelled
  canceller.join();
  // Taken with the root context because `ctx` is already cancelled; the value is still 3, so the
  // refused 4 never got in.
  EXPECT_EQ(*box.Take(Context::Background()), 3);
  EXPECT_FALSE(box.Take(ctx));  // empty and cancelled: nothing to wait for
}

TEST(TimeFormat, ParseRFC3339GivesTheInstantWhateverTheOffset) {
  auto utc = ParseRFC3339("2024-05-01T10:00:00Z");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->seconds, 1714557600);
  auto shifted = ParseRFC3339("2024-05-01T12:00:00+02:00");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(*shifted, *utc);
  auto frac = ParseRFC3339("2024-05-01T10:00:00.25-01:30");
  ASSERT_TRUE(frac);
  EXPECT_EQ(frac->seconds, 1714557600 + 5400);
  EXPECT_EQ(frac->nanos, 250000000);
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");  // Go's zero time
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->seconds, -62135596800);
  for (const char* bad :
       {"", "2024-05-01", "2024-05-01T10:00:00", "2024-02-30T10:00:00Z", "2024-05-01T24:00:00Z",
        "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+0200", "2024-05-01 10:00:00Z"}) {
    SCOPED_TRACE(bad);
    auto r = ParseRFC3339(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What().rfind(std::string("parsing time \"") + bad + "\"", 0), 0u);
  }
}
TEST(TimeScale, ParsesOnlyPositiveNumbers) {
  EXPECT_EQ(*ParseTimeScale(std::nullopt), 1.0);
  EXPECT_EQ(*ParseTimeScale("0.001"), 0.001);
  EXPECT_EQ(*ParseTimeScale("2"), 2.0);
  for (const char* bad : {"", "0", "-1", "abc", "1x", "inf", "nan"}) {
    SCOPED_TRACE(bad);
    auto r = ParseTimeScale(std::string(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(),
              std::string("invalid TREL_TIME_SCALE ") + Quote(bad) + ": must be a positive number");
  }
  // Factors whose scaled timers would overflow into a negative wait, or round to no wait.
  EXPECT_EQ(*ParseTimeScale("1e5"), 1e5);
  EXPECT_EQ(*ParseTimeScale("1e-9"), 1e-9);
  for (const char* bad : {"1e300", "100001", "1e-10"}) {
    SCOPED_TRACE(bad);
    auto r = ParseTimeScale(std::string(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), std::string("invalid TREL_TIME_SCALE ") + Quote(bad) +
                                    ": must be from 1e-09 to 100000 for the scaled timers to fit");
  }
}

// A 5-minute ticker at 0.001 fires after 300 ms; the scaled value is what a sleep waits for.
TEST(TimeScale, ScalesTimersAndAScaledWaitEndsInTime) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Scaled(5min, 0.001), 300ms);
  // 59 minutes are 3540 seconds, and a hundredth of that is 35.4 seconds.
  EXPECT_EQ(Scaled(59min, 0.01), 35400ms);
  EXPECT_EQ(Scaled(1s, 1.0), 1s);
  const auto start = Clock::now();
  EXPECT_TRUE(SleepFor(Context::Background(), Scaled(1min, 0.001)));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 60ms);
  EXPECT_LT(waited, 2s);
}
