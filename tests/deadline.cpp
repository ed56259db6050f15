// Every unit test gets a deadline of its own (deadline.h).
#include "deadline.h"

namespace {

const bool kEveryTestHasADeadline = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new deadline::EveryTest);
  return true;
}();

}  // namespace
