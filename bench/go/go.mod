module vyx/bench/intake

go 1.19
