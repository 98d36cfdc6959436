// Symbol export for the settlement library. The library is built with hidden visibility; only
// what carries TAMSENPAK_API is reachable by clients. No state, no threads.
#pragma once

#define TAMSENPAK_API __attribute__((visibility("default")))
