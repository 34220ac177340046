/*
 * Points at a model without owning it; null by default.
 */
#pragma once
#include "App/Model/Model.h"

struct View {
  Model* shown = nullptr;
};
