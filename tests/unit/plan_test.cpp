// The plan's request and answer, and the turns cycles and plans take.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sync/cycle_gate.h"
#include "sync/plan.h"

namespace orvxia::sync {
namespace {

using namespace std::chrono_literals;

TEST(PlanLimit, TakesAWholeNumberUpTo20000AndRefusesTheRest) {
  const std::string bad = "limit must be a whole number from 0 to 20000";
  struct Case {
    std::optional<std::string> data;  // the request's data as JSON text; nullopt: absent
    std::optional<size_t> limit;      // nullopt: refused
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, 1000, ""},
      {"null", 1000, ""},
      {"{}", 1000, ""},
      {R"({"limit":null})", 1000, ""},
      {R"({"limit":0})", 0, ""},
      {R"({"limit":1})", 1, ""},
      {R"({"LIMIT":25})", 25, ""},  // member names match without regard to case
      {R"({"limit":20000})", 20000, ""},
      {R"({"limit":250.0})", 250, ""},
      {R"({"limit":20001})", std::nullopt, bad},
      {R"({"limit":-1})", std::nullopt, bad},
      {R"({"limit":-20000})", std::nullopt, bad},
      {R"({"limit":1.5})", std::nullopt, bad},
      {R"({"limit":1e30})", std::nullopt, bad},
      {R"({"limit":18446744073709551615})", std::nullopt, bad},
      {R"({"limit":"10"})", std::nullopt, bad},
      {R"({"limit":true})", std::nullopt, bad},
      {R"({"limit":[10]})", std::nullopt, bad},
      {R"({"limit":{}})", std::nullopt, bad},
      {R"([10])", std::nullopt, "the data must be a JSON object"},
      {R"("limit")", std::nullopt, "the data must be a JSON object"},
      {R"(10)", std::nullopt, "the data must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.value_or("(absent)"));
    std::optional<Json> data;
    if (c.data) data = Json::parse(*c.data);
    auto got = ParsePlanLimit(data);
    if (c.limit) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *c.limit);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

Plan ThreeObjects() {
  Plan p;
  p.read = {2, 5, 1};
  p.add = 1;
  p.update = 1;
  p.del = 1;
  p.objects = {{kPlanDelete, "user", "u3", "uid=zed,ou=people,dc=example,dc=org", true},
               {kPlanAdd, "user", "u1", "uid=amy,ou=people,dc=example,dc=org", false},
               {kPlanUpdate, "group", "g1", "cn=staff,ou=groups,dc=example,dc=org", true}};
  p.deletionsHeld = true;
  p.heldUsers = {"carol"};
  return p;
}

TEST(PlanAnswer, HasTheMembersInOrderAndCutsTheListAtTheLimit) {
  const Plan p = ThreeObjects();
  EXPECT_EQ(DumpJson(p.ToJson(1000)),
            R"({"result":"ok","error":"","read":{"ous":2,"users":5,"groups":1},)"
            R"("changes":{"add":1,"update":1,"delete":1},"objects":[)"
            R"({"op":"delete","type":"user","uuid":"u3","name":"uid=zed,ou=people,dc=example,dc=org","unacknowledged":true},)"
            R"({"op":"add","type":"user","uuid":"u1","name":"uid=amy,ou=people,dc=example,dc=org","unacknowledged":false},)"
            R"({"op":"update","type":"group","uuid":"g1","name":"cn=staff,ou=groups,dc=example,dc=org","unacknowledged":true}],)"
            R"("truncated":false,"deletions_held":true,"held_users":["carol"]})");
  const Json three = p.ToJson(3);
  EXPECT_EQ(three["objects"].size(), 3u);
  EXPECT_FALSE(three["truncated"].get<bool>());
  const Json two = p.ToJson(2);
  ASSERT_EQ(two["objects"].size(), 2u);
  EXPECT_EQ(two["objects"][1]["uuid"], "u1");
  EXPECT_TRUE(two["truncated"].get<bool>());
  EXPECT_EQ(two["changes"]["delete"], 1);  // the counts cover every object
  const Json none = p.ToJson(0);
  EXPECT_EQ(none["objects"], Json::array());
  EXPECT_TRUE(none["truncated"].get<bool>());

  Plan bytes;
  bytes.objects = {{kPlanAdd, "user", "u9", std::string("uid=caf\xe9", 8), false}};
  EXPECT_EQ(bytes.ToJson(10)["objects"][0]["name"], "uid=caf\xef\xbf\xbd");  // U+FFFD for a byte that is not UTF-8
}

// A plan waits for the running cycle (until its consumer has ended), and a
// cycle that becomes due meanwhile waits for the plan; a stop ends either
// wait.
TEST(CycleGate, CyclesAndPlansTakeTurns) {
  CycleGate gate;
  auto abort = std::make_shared<AbortSignal>();
  ASSERT_TRUE(gate.EnterCycle(abort));
  ASSERT_TRUE(gate.EnterCycle(abort));  // the next cycle entered before the last consumer ended
  std::atomic<bool> planned{false};
  std::thread plan([&] {
    EXPECT_TRUE(gate.EnterPlan(abort));
    planned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(planned.load());
  gate.LeaveCycle();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(planned.load());  // one cycle still runs
  gate.LeaveCycle();
  plan.join();
  EXPECT_TRUE(planned.load());

  std::atomic<bool> cycled{false};
  std::thread cycle([&] {
    EXPECT_TRUE(gate.EnterCycle(abort));
    cycled = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(cycled.load());
  gate.LeavePlan();
  cycle.join();
  EXPECT_TRUE(cycled.load());

  // A plan waiting for a cycle when the service stops: it gives up.
  std::thread stopped([&] { EXPECT_FALSE(gate.EnterPlan(abort)); });
  std::this_thread::sleep_for(50ms);
  abort->Raise();
  stopped.join();
  gate.LeaveCycle();
  // A free gate is entered, stopping or not; a second plan waits for the first.
  EXPECT_TRUE(gate.EnterPlan(abort));
  EXPECT_FALSE(gate.EnterCycle(abort));
  EXPECT_FALSE(gate.EnterPlan(abort));
  gate.LeavePlan();
  EXPECT_TRUE(gate.EnterCycle(abort));
  gate.LeaveCycle();
}

}  // namespace
}  // namespace orvxia::sync
