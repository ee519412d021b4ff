# NumPy forward passes of the classic and dense decoders, the encoder, the
# parallel-block and the gated-attention families from A to G, written from
# their definitions in float64. Weights come as a dict keyed by file tensor
# name, each array in NumPy order (a weight {a, b} is (b, a)).
import numpy as np

from archs_ref import nomic_bert as encoder  # noqa: F401  (the post-norm encoders)

