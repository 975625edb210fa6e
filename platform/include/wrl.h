// The template library's client side: ComPtr.
#pragma once

#include "wrl/client.h"
