// Counts global operator new calls in this program, so a test or a benchmark
// can show that a per-frame path allocates nothing.
#pragma once

long allocation_count();
