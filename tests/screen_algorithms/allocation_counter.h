// Counts global operator new calls in this test program, so a test can show
// that a per-frame path allocates nothing.
#pragma once

long allocation_count();
