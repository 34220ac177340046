/*
 * Includes both headers and exits at once with success.
 */
#include "App/Model/Model.h"
#include "App/Views/View.h"

int main() { return 0; }
