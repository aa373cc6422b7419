/*
 * Gives every caller the same Console, built on first use.
 */
#include "qvcfg/console.hpp"

namespace qvcfg {

Console& console() {
  static Console c;
  return c;
}

}  // namespace qvcfg
