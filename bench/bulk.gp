# Whole-store work and wide keys as they grow; called by bench/run.sh and
# bench/bulk/run.sh with bulk=, wide= (data files of bench.Report) and outdir=.
set logscale x 10
set logscale y 10
set format x "%.0s%c"
set key top left opaque
set grid
set xlabel "values in the store"
set ylabel "ms"
set title "reg import, export and query /s beside their floors"
plot_bulk = "plot bulk using 1:2 with linespoints lw 2 title 'reg import', \
  bulk using 1:3 with linespoints dt 2 title 'copy + fdatasync (import floor)', \
  bulk using 1:4 with linespoints lw 2 title 'reg export', \
  bulk using 1:5 with linespoints dt 2 title 'UTF-8 to UTF-16LE into a file (export floor)', \
  bulk using 1:6 with linespoints lw 2 title 'reg query /s', \
  bulk using 1:7 with linespoints dt 2 title 'UTF-8 to UTF-16LE to /dev/null (query floor)'"
set terminal svg size 800,500 dynamic
set output outdir."/bulk.svg"
eval plot_bulk
set terminal pngcairo size 800,500
set output outdir."/bulk.png"
eval plot_bulk

set ylabel "MB"
set title "Peak RSS of the bulk commands beside the store file"
plot_rss = "plot bulk using 1:8 with linespoints lw 2 title 'reg import', \
  bulk using 1:9 with linespoints lw 2 title 'reg export', \
  bulk using 1:10 with linespoints lw 2 title 'reg query /s', \
  bulk using 1:11 with linespoints dt 2 title 'store file'"
set terminal svg size 800,500 dynamic
set output outdir."/bulk-rss.svg"
eval plot_rss
set terminal pngcairo size 800,500
set output outdir."/bulk-rss.png"
eval plot_rss

set xlabel "subkeys of the one key"
set ylabel "ms (peak RSS: MB)"
set title "One child of a wide key (image written), and the first load"
plot_wide = "plot wide using 1:2 with linespoints lw 2 title 'reg query of one child', \
  wide using 1:3 with linespoints dt 3 title 'its peak RSS (MB)', \
  wide using 1:4 with linespoints lw 2 title 'first load: parse, image write', \
  wide using 1:5 with linespoints dt 3 title 'its peak RSS (MB)', \
  wide using 1:6 with lines dt 2 title 'process floor (store of one key)'"
set terminal svg size 800,500 dynamic
set output outdir."/wide.svg"
eval plot_wide
set terminal pngcairo size 800,500
set output outdir."/wide.png"
eval plot_wide
