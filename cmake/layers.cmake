# The miner's layers, lowest first, and the layers each may use. The build
# links each layer's library to exactly these, and check_layers.cmake refuses
# an include outside them.
set(ZEMBREL_LAYERS common chain node gpu miner driver)
set(ZEMBREL_LAYER_BELOW_common "")
set(ZEMBREL_LAYER_BELOW_chain common)
set(ZEMBREL_LAYER_BELOW_node common chain)
set(ZEMBREL_LAYER_BELOW_gpu common chain)
set(ZEMBREL_LAYER_BELOW_miner common chain node gpu)
set(ZEMBREL_LAYER_BELOW_driver common chain node gpu miner)
