// The providers of orders, against the real brevant program and a real
// term database over TCP on loopback.
#include <gtest/gtest.h>

#include "client/brevant_client.h"
#include "tests/server_process.h"

namespace {}  // namespace
