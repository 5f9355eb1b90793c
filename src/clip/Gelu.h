#pragma once

#include <torch/torch.h>

namespace clipmodel {

// The exact (erf) GELU in place on a dense float tensor, with an erf accurate to about
// 1.5e-7 that compiles to the processor's widest vectors: torch's own kernel took a
// third of the image tower's time. Other tensors go to torch's kernel.
void geluInPlace(torch::Tensor &x);

} // namespace clipmodel
