#pragma once

namespace otdr_core::fpga {}  // namespace otdr_core::fpga
