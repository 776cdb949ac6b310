"""Reference FastCDC 2020 chunker, written from the algorithm's description alone, to check
the program's chunker against: reads the content from a file and prints the chunk lengths.

    python3 fastcdc_reference.py MIN AVG MAX LEVEL FILE
"""

import hashlib
import math
import sys

GEAR = [int.from_bytes(hashlib.md5(bytes([b]) * 64).digest()[:8], "big") for b in range(256)]
M64 = (1 << 64) - 1

MASKS = [0, 0, 0, 0, 0,
         0x0000000001804110, 0x0000000001803110, 0x0000000018035100, 0x0000001800035300,
         0x0000019000353000, 0x0000590003530000, 0x0000d90003530000, 0x0000d90103530000,
         0x0000d90303530000, 0x0000d90313530000, 0x0000d90f03530000, 0x0000d90303537000,
         0x0000d90703537000, 0x0000d90707537000, 0x0000d91707537000, 0x0000d91747537000,
         0x0000d91767537000, 0x0000d93767537000, 0x0000d93777537000, 0x0000d93777577000,
         0x0000db3777577000]


def cut(data, start, remaining, lo, avg, hi, mask_s, mask_l):
    if remaining <= lo:
        return remaining
    center = avg
    if remaining > hi:
        remaining = hi
    elif remaining < center:
        center = remaining
    h = 0
    i = lo // 2
    while i < center // 2:
        a = start + 2 * i
        h = ((h << 2) + (GEAR[data[a]] << 1)) & M64
        if h & (mask_s << 1) == 0:
            return 2 * i
        h = (h + GEAR[data[a + 1]]) & M64
        if h & mask_s == 0:
            return 2 * i + 1
        i += 1
    while i < remaining // 2:
        a = start + 2 * i
        h = ((h << 2) + (GEAR[data[a]] << 1)) & M64
        if h & (mask_l << 1) == 0:
            return 2 * i
        h = (h + GEAR[data[a + 1]]) & M64
        if h & mask_l == 0:
            return 2 * i + 1
        i += 1
    return remaining


def chunks(data, lo, avg, hi, level):
    bits = round(math.log2(avg))
    mask_s, mask_l = MASKS[bits + level], MASKS[bits - level]
    out, pos = [], 0
    while pos < len(data):
        n = cut(data, pos, len(data) - pos, lo, avg, hi, mask_s, mask_l)
        out.append(n)
        pos += n
    return out


def main():
    lo, avg, hi, level = (int(v) for v in sys.argv[1:5])
    with open(sys.argv[5], "rb") as f:
        data = f.read()
    print(" ".join(str(n) for n in chunks(data, lo, avg, hi, level)))


if __name__ == "__main__":
    main()
