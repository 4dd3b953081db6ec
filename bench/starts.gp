# Whole starts as the store grows; called by run.sh with data= and outdir=.
set logscale x 10
set logscale y 10
set format x "%.0s%c"
set xlabel "values in the store"
set ylabel "ms"
set key top left
set grid
set title "A process's first answer as the store grows (store with its image)"
plot_it = "plot data using 1:2 with linespoints lw 2 title 'reg query KEY /v NAME, whole process (wall)', \
  data using 1:3 with linespoints dt 3 title 'the same, CPU time', \
  data using 1:4 with linespoints lw 2 title 'JVM first getValue (wall)', \
  data using 1:5 with linespoints dt 3 title 'the same, CPU time'"
set terminal svg size 800,500 dynamic
set output outdir."/starts.svg"
eval plot_it
set terminal pngcairo size 800,500
set output outdir."/starts.png"
eval plot_it
