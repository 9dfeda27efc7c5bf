==================== Zembrel GPU Miner ====================
Version   : 0.1.15.13
Algorithm : Argon2id (GPU)
Node HTTP : http://127.0.0.1:18558
WS Submit : 
Wallet(pub): 025f7117a78150fe2ef97db7cfc83bd57b2e2c0d0dd25eaf467a4a1c2a45ce1486
DevFee(JS): 7% (protocol)
MyFee mode: ON (reward receiver window = 5 min/hour)
Start time: 2026-12-12 21:12:34
=======================================================================

[submit] GPU#0 FAIL ws=0 hash=0003f519f5b91ef7960f9a487fff989220fdb4ec05eb70df78532d6dbd06562a

[submit] GPU#0 FAIL ws=0 hash=000cf3d5dfdb2a3f89adbd4120c56285715311028141768c41a747cb611666b5

[submit] GPU#0 FAIL ws=0 hash=002ef482467ac7b4d78444805a0d50ae7bb98e7951866d3488955b1aeebcf776

[submit] GPU#0 FAIL ws=0 hash=003c0f0b950beb40034823b4ead0df68593654660a82268d901190f0977198b3

[submit] GPU#0 FAIL ws=0 hash=00ce36062b65cdb9c7f6d5d2c8d8632ac6b4a6defa94b40faea1fddcdca57666

[submit] GPU#0 FAIL ws=0 hash=006902da030258a8a19201875a5f98f5361fcbf33ac4f72b41c858d8fd55fcca

[submit] GPU#0 FAIL ws=0 hash=00d3a396632a4c321bf6ca671a3216d5422ef9d4adeeeef72b45dcabfc8e8bf0

[submit] GPU#0 FAIL ws=0 hash=009fb7aa3c44859f19a60095899e457d03f30b973fa67442f47d790669f3d519
[stats] 2026-12-12 21:12:39  total=332 H/s  gpus=1
  GPU#0 (CPU: Intel(R) Xeon(R) Processor (2 threads, avx512))  B=64  332 H/s

[submit] GPU#0 FAIL ws=0 hash=0079e3413f2d10744ec69e3f0a6fd83314150cb72ba85a2d8ca5158f2bf097e7

[submit] GPU#0 FAIL ws=0 hash=004cf0169fbc157e886799ab304580c50359a6eea826beb9badc76659f6a4aad

[submit] GPU#0 FAIL ws=0 hash=009e3628fcc416dc0b17504373c73367ec1225739409b13036d20f7cba83cd8c

[submit] GPU#0 FAIL ws=0 hash=00ad0f4df687d6c0f85e6ff41fb0113d561315b9a0f185a3e38848bb1b437f72

[submit] GPU#0 FAIL ws=0 hash=009a07ff14172836ec1c2d220d89be1233120dd88a2433924ee92340417b0567

[submit] GPU#0 FAIL ws=0 hash=0018bb6ba09c683def55f62e4c6148ac39f1dd8a572ef5a1fa13050c75547016

[submit] GPU#0 FAIL ws=0 hash=008f78a3685acc3308a3d6f82a9fbb2e9708ccfa654317b1fee153aea5e9844e

[submit] GPU#0 FAIL ws=0 hash=00b1039300e9a3447fe5aa96bcfa1605ea36144c2affddc0279364b51ddc7f0e
[stats] 2026-12-12 21:12:44  total=524 H/s  gpus=1
  GPU#0 (CPU: Intel(R) Xeon(R) Processor (2 threads, avx512))  B=64  524 H/s

[submit] GPU#0 FAIL ws=0 hash=002a9e3b9d2765b78bf65bd01fe805fae350292e999698bc3c9346edc10b6810

[submit] GPU#0 FAIL ws=0 hash=00562b0fc0316396b4449ec3941edd3efbc66e6175d2ae3eebcf5f7e31c82c63

[submit] GPU#0 FAIL ws=0 hash=00018caea67388a68bd186c0adaa7336a03e64bdb4eec8f41c4ec46efce1e898

[submit] GPU#0 FAIL ws=0 hash=007c5e0f67110ba0b6a15ff0fdbdd3a78f6e9c2aab4a1df8fa7a7d38bd8e82ae

[submit] GPU#0 FAIL ws=0 hash=0041ee6e9cfc19c9d0a3f4d962aaefbfb9ee5cc71857c8c76d006792da47530e

[submit] GPU#0 FAIL ws=0 hash=00faa3e426f1ea0bad3e26472bf527871263aedc8d31585fcd4a5269470ea192

[submit] GPU#0 FAIL ws=0 hash=00ceefc1ab543d49eb62471f74400a4ffadad14dd39c22225d57fb5c0fa09dff

[submit] GPU#0 FAIL ws=0 hash=004f6fe38d481e2862851eb860a919446a5a5ba4de5c2e7c3bab398809d6f076
[stats] 2026-12-12 21:12:49  total=512 H/s  gpus=1
  GPU#0 (CPU: Intel(R) Xeon(R) Processor (2 threads, avx512))  B=64  512 H/s

[submit] GPU#0 FAIL ws=0 hash=00a35f7ec95bdd0152388e82f25fb8ed93a8c9fe1d6aae0571306ea1b080585a

[submit] GPU#0 FAIL ws=0 hash=00688ccfc970f634d0e501c48b5f7085c05559a9aa27bf4ce187e94eb39ae538

[submit] GPU#0 FAIL ws=0 hash=00a792785eb955f5433766f538d522602b9ca3a4caaad0d09799bf452a18eabd

[submit] GPU#0 FAIL ws=0 hash=005e909bfe0bf2d934267f993d1d6e97c0d217e0c9e1e812c1d584b93891be3a

[submit] GPU#0 FAIL ws=0 hash=0009509558654805728014eb21e2931de3a49736e5ba868a5a3f4dfcc5f29ce5

[submit] GPU#0 FAIL ws=0 hash=003cef75d8983bc327862d733d9c9424fadb9c5e5943c001ad05da478defd133

[submit] GPU#0 FAIL ws=0 hash=0041cf492e442bbd81876c3fe452806eadf502d23edb701c09cfb54544ade4de

[submit] GPU#0 FAIL ws=0 hash=007495eea5d059901a59926a450af3445c192bc0df7df2054b2e0e92dce5e26b

[submit] GPU#0 FAIL ws=0 hash=003521f10f17f6d9ca81a7e2a3b7e58874ae9e5d756be6a0569ef2c8d6edfe4e
[stats] 2026-12-12 21:12:54  total=460 H/s  gpus=1
  GPU#0 (CPU: Intel(R) Xeon(R) Processor (2 threads, avx512))  B=64  460 H/s

[submit] GPU#0 FAIL ws=0 hash=009cdaf11d190cc5433083e6b9c49c722633572b150810d2157b9c42979c18d3

[submit] GPU#0 FAIL ws=0 hash=00d1c872734149af42958ddcb370e870841113e1fb39382b549e37cd366a182c

[submit] GPU#0 FAIL ws=0 hash=00bdc226bd0476acc3affc45676bf8920cfa2f611113dae7ffd91d01f14fdf03

[submit] GPU#0 FAIL ws=0 hash=004078dace717934886ac65a0d40c0bf6d92d8f9eca31e4519bf5f6581d252cc

[submit] GPU#0 FAIL ws=0 hash=004d2aa0269c65e058e5f9eefae8c84176b5add055a3527451c0da3d449255e2

[submit] GPU#0 FAIL ws=0 hash=00c144ed6956acb793cca49215eb4e62c10fa85271f3e9079e0b6333d606f009

[submit] GPU#0 FAIL ws=0 hash=0047c6a515bb9d13ef312ea729a26bef6c642e420c57241b5adf66fea206268a

[submit] GPU#0 FAIL ws=0 hash=009071cd9fd2f862fc55dd54aa655b5417bcca981778906831eff63cadf32058
[stats] 2026-12-12 21:12:59  total=537 H/s  gpus=1
  GPU#0 (CPU: Intel(R) Xeon(R) Processor (2 threads, avx512))  B=64  537 H/s

[submit] GPU#0 FAIL ws=0 hash=007033b29f0789dba42df81474458534d1fd9296eea55710a4160fa28e242057

[submit] GPU#0 FAIL ws=0 hash=008787933d3100997611119b020c5a9aff7fa0d6473acb2b439030091dc71c1e

[submit] GPU#0 FAIL ws=0 hash=00117b3ebda19def463a0eac1505bb28a4af2cff4257567fce6d3da8782496b7

[submit] GPU#0 FAIL ws=0 hash=00a603aa838ee8905c4130445eb4a65aa0d80ea7a5e08299f3267b81851366c3

[submit] GPU#0 FAIL ws=0 hash=00f5228bca4eb0d2fccc56511d2d0828da31a2784048cca940cba71533b36ad7

[submit] GPU#0 FAIL ws=0 hash=0069c8c7a0ae3350bdb3d3ba80bfa114251042f4b50112c8b228fbc69d9d9b98

[submit] GPU#0 FAIL ws=0 hash=00a35d284afee007ba141273dd2bf0e715e084df80c1687314648bb7140fcfc2

[submit] GPU#0 FAIL ws=0 hash=001b7cf7057159846dd3186110d7937cea14c241c0c4c9132b424f175c0d7aa9

[submit] GPU#0 FAIL ws=0 hash=00c2c6a13c66cf357478367b348ba3c078a8c4cc7fb62950d4793089ee893aea

[submit] GPU#0 FAIL ws=0 hash=005dd3ea0cf55f238d96b30d2f8eec5ee6c36cc0e67dc8871956170ebd654bbe

[submit] GPU#0 FAIL ws=0 hash=002c8daf2b60cab9eec297ce10f812f1c5306c577f0dd9215cfcd22e150deb49
[stats] 2026-12-12 21:13:04  total=371 H/s  gpus=1
  GPU#0 (CPU: Intel(R) Xeon(R) Processor (2 threads, avx512))  B=64  371 H/s
[stats] 2026-12-12 21:13:09  total=38 H/s  gpus=1
  GPU#0 (CPU: Intel(R) Xeon(R) Processor (2 threads, avx512))  B=64  38 H/s

Stopping...
