#pragma once

namespace otdr_core::measure {}  // namespace otdr_core::measure
