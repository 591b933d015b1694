#pragma once

namespace otdr_core::mcu {}  // namespace otdr_core::mcu
