"""Times OpenCV's 8-connected labelling of a foreground mask, the reference for
bench/backgroundCleanup.bench.js.

Usage: /usr/bin/python3 opencv_labels.py MASK_FILE WIDTH HEIGHT
MASK_FILE holds WIDTH * HEIGHT bytes, 1 for foreground. Prints one JSON line.
"""
import json
import sys
import time

import cv2
import numpy as np


def median_ms(fn, runs=7, warmup=2):
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return sorted(times)[len(times) // 2]


def main():
    path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    mask = np.fromfile(path, dtype=np.uint8).reshape(height, width)
    label = lambda: cv2.connectedComponentsWithStats(mask, connectivity=8)
    count, _, stats, _ = label()
    result = {"components": int(count - 1), "foreground": int(stats[1:, cv2.CC_STAT_AREA].sum())}
    for threads in (1, 8):
        cv2.setNumThreads(threads)
        result[f"ms_{threads}"] = median_ms(label)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
