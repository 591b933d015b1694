#include "support/log.hpp"

int main() {
  support::log::init_from_env();
  return 0;
}
