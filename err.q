[cfg] bySegment=0 precompute=1 startBatch=64
pub: 025f7117a78150fe2ef97db7cfc83bd57b2e2c0d0dd25eaf467a4a1c2a45ce1486
[device] no CUDA or OpenCL GPU found; mining on the CPU
[ws] no WebSocket URL: blocks that are found are not submitted
[tune] cached BATCH=64 (896 H/s)
