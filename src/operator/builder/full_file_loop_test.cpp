#include "operator/builder/full_file_loop.h"

#include <gtest/gtest.h>
