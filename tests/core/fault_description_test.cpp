// How a fault is named in the fault logs of both the connections and the
// Redis client's background activities.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "fault_description.h"

namespace zavi {
namespace {

// Throws values of a standard, a local and a non-exception type, and checks the type name and
// message that describeFault recovers from the exception_ptr alone. LocalFault has no what() of
// its own, so its name can only come from the dynamic type.
struct LocalFault : std::logic_error {
  using std::logic_error::logic_error;
};

// Throwing and catching at once gives an exception_ptr without letting the exception escape.
template <typename T>
std::exception_ptr faultOf(T thrown) {
  try {
    throw thrown;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(FaultDescription, NamesTypeAndMessageOfWhatWasThrown) {
  // Held in a variable because runtime.exception points into the thrown object, which must outlive
  // the what() call below.
  const std::exception_ptr standard = faultOf(std::runtime_error("boom"));
  const FaultDescription runtime = describeFault(standard);
  EXPECT_EQ(runtime.type, "std::runtime_error");
  EXPECT_EQ(runtime.message, "boom");
  EXPECT_EQ(runtime.withType(), "std::runtime_error: boom");
  ASSERT_NE(runtime.exception, nullptr);
  EXPECT_STREQ(runtime.exception->what(), "boom");

  EXPECT_EQ(describeFault(faultOf(LocalFault("odd"))).withType(), "zavi::(anonymous namespace)::LocalFault: odd");

  // An int has no std::exception base, so the pointer is null and the message is a fixed text;
  // only the type name still tells what was thrown.
  const FaultDescription number = describeFault(faultOf(42));
  EXPECT_EQ(number.exception, nullptr);
  EXPECT_EQ(number.message, "unknown exception");
  EXPECT_EQ(number.withType(), "exception of type int");
}

TEST(FaultDescription, PointsAtTheObjectThrownNotACopy) {
  const std::exception_ptr fault = faultOf(std::runtime_error("same"));
  const std::exception* first = describeFault(fault).exception;
  EXPECT_EQ(describeFault(fault).exception, first);
}

}  // namespace
}  // namespace zavi
