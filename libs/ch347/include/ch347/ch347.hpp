#pragma once
// Driver for the CH347T USB bridge: finds the first bridge on the bus, opens it, and
// carries SPI transfers with chip select, GPIO reads and writes, and the 115200-baud UART.
// It knows nothing of what is connected behind the bridge.

namespace ch347 {}  // namespace ch347
