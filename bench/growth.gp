# Cost per call as the store grows; called by run.sh with data= and outdir=.
set logscale x 10
set logscale y 10
set format x "%.0s%c"
set xlabel "values in the store"
set ylabel "ns per call"
set key top left
set grid
set title "getValue and writeValue as the store grows"
plot_it = "plot data using 1:2 with linespoints lw 2 title 'getValue (JVM)', \
  data using 1:3 with linespoints dt 3 title 'getValue (JVM, CPU time)', \
  data using 1:4 with linespoints lw 2 title 'writeValue, durable (JVM)', \
  data using 1:5 with linespoints dt 2 title 'getValue sequence (C++)', \
  data using 1:7 with linespoints dt 2 title 'writeValue sequence (C++)'"
set terminal svg size 800,500 dynamic
set output outdir."/growth.svg"
eval plot_it
set terminal pngcairo size 800,500
set output outdir."/growth.png"
eval plot_it
