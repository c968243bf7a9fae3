// The API areas of the emulator, one source unit each. Every area adds its routes to the
// router; the few functions the test controls need are declared beside.
#pragma once

#include <string_view>

#include "journal.h"
#include "routing.h"
#include "state.h"

namespace emulator {

// auth.cpp: browser, token and password sign-in, the account, the approval page (/device).
void registerAuthRoutes(Router& r);
// Approves the pending, unexpired device code with this user code for the seed account.
// Locks the state itself.
bool approveUserCode(State& st, std::string_view user_code);

// controls.cpp: the test controls under /__emulator/ (journal, faults, device settings,
// approval, clock). They take no credential and are never journaled themselves.
void registerControlRoutes(Router& r, Journal& journal, Faults& faults);

}  // namespace emulator
