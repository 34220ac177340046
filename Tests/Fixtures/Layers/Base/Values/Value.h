/*
 * An empty type, enough for Model to store in a vector.
 */
#pragma once

struct Value {};
