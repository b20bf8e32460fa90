// Gates that tests close. While the first is closed, every writer thread stops before its next
// command, as a writer stuck on a dead disk would; while the second is, a writer thread whose job is
// done stops before it parks, as one the system has not run again yet would. Both are open unless a
// test closes them.
#pragma once

namespace quib::storage {

void set_writers_blocked(bool blocked);
void wait_while_writers_blocked();

void set_parking_held(bool held);
void wait_while_parking_held();

}  // namespace quib::storage
