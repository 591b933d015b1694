#include "ui/file_dialog.hpp"
