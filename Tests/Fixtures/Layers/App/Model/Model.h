/*
 * Holds its values directly, so Value.h must be included.
 */
#pragma once
#include "Base/Values/Value.h"
#include "App/Views/View.h"
#include <vector>

struct Model {
  std::vector<Value> values;
};
