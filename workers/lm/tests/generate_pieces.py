# Pieces of the test vocabulary (lm_models.h): the 256 bytes, the merge "hi"
# and the two control tokens.


def piece(t):
    if t < 256:
        return bytes([t])
    if t == 256:
        return b"hi"
    if t == 257:
        return b"<|end|>"
    return b"<|" + b"x" * 96 + b"|>"
