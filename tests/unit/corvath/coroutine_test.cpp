#include "corvath/coroutine.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
// What the embedded interpreter and pybind11 leave behind at their end is not this code's leak.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libpython\nleak:pybind11::detail::get_local_internals\n";
}
#endif

namespace corvath {
namespace {

namespace py = pybind11;

// The interpreter of this test binary, for every test.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    py::initialize_interpreter();
    py::module_ main = py::module_::import("__main__");
    register_coroutine_type(main);
    // An awaitable that suspends its awaiter once and resumes it with what the driver sends.
    py::exec(R"(
class Step:
    def __await__(self):
        return (yield "suspended")
)");
  }
  void TearDown() override { py::finalize_interpreter(); }
};

[[maybe_unused]] ::testing::Environment* const kInterpreter =
    ::testing::AddGlobalTestEnvironment(new Interpreter);

py::object step() { return py::module_::import("__main__").attr("Step")(); }

// Drives `coro` to its end as asyncio would, sending back what it yields; returns its result.
py::object run(py::handle coro) {
  py::object value = py::none();
  for (;;) {
    try {
      value = coro.attr("send")(value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_StopIteration)) throw;
      return e.value().attr("value");
    }
  }
}

// What a body does with the reference it holds in a BodyRef when it comes to its await.
enum class Holding {
  kDrops,           // releases it first
  kParks,           // parks it with the await, and returns it afterwards
  kKeeps,           // keeps it: the rule is broken
  kKeepsAtNothing,  // keeps it at an await with nothing to wait for: broken all the same
};

CoTask holding_body(Holding holding) {
  BodyRef held = py::str("held");
  py::object result;
  switch (holding) {
    case Holding::kDrops:
      held.drop();
      result = co_await py_await(step());
      break;
    case Holding::kParks:
      co_await py_await(step(), held);
      result = held.take();
      break;
    case Holding::kKeeps:
      result = co_await py_await(step());
      break;
    case Holding::kKeepsAtNothing:
      result = co_await py_await(py::object());
      break;
  }
  co_return result;
}

py::object holding(Holding how) { return make_coroutine("holding", {}, holding_body(how)); }

TEST(BodyRefTest, AReferenceReleasedOrParkedBeforeTheAwaitPasses) {
  struct Case {
    const char* name;
    Holding holding;
    const char* result;
  };
  for (const Case& c : {Case{"dropped", Holding::kDrops, "suspended"},
                        Case{"parked, and handed back after the await", Holding::kParks, "held"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(holding(c.holding)).cast<std::string>(), c.result);
  }
}

TEST(BodyRefTest, AParkedReferenceIsSeenByTheCollectorWhileTheBodyIsSuspended) {
  py::object coro = holding(Holding::kParks);
  EXPECT_EQ(coro.attr("send")(py::none()).cast<std::string>(), "suspended");
  py::list referents = py::module_::import("gc").attr("get_referents")(coro);
  EXPECT_TRUE(referents.contains(py::str("held")));
  coro.attr("close")();
}

TEST(BodyRefDeathTest, AReferenceKeptAcrossAnAwaitStopsTheProcessThere) {
#ifdef NDEBUG
  GTEST_SKIP() << "the rule is checked in debug builds";
#endif
  const char* expected =
      "holding holds 1 Python reference\\(s\\) in a BodyRef across the await at "
      ".*coroutine_test.cpp:[0-9]+";
  for (Holding how : {Holding::kKeeps, Holding::kKeepsAtNothing}) {
    SCOPED_TRACE(how == Holding::kKeeps ? "a suspending await" : "nothing to wait for");
    py::object coro = holding(how);
    EXPECT_DEATH(run(coro), expected);
  }
}

// A body that holds a reference while it runs another body's step: each body counts its own.
CoTask inner_body() {
  co_await py_await(step());
  co_return py::none();
}

CoTask outer_body() {
  BodyRef inner = make_coroutine("inner", {}, inner_body());
  BodyRef held = py::str("held");
  // The inner body suspends while the outer one holds its reference: that is no fault of the
  // inner one.
  inner.get().attr("send")(py::none());
  held.drop();
  co_await py_await(inner.take());
  co_return py::str("done");
}

TEST(BodyRefTest, EachBodyCountsOnlyItsOwnReferences) {
  EXPECT_EQ(run(make_coroutine("outer", {}, outer_body())).cast<std::string>(), "done");
}

}  // namespace
}  // namespace corvath
