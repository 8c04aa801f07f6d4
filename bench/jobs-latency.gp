# Draws the table that `bench/run sweep` writes: veldmark's wall time, and its ratio to the I/O
# floor with as many files in flight, against VELDMARK_JOBS, one colour per delay.
# Usage: gnuplot -e "data='doc/jobs-latency.tsv'; out='doc/jobs-latency.svg'" bench/jobs-latency.gp
set terminal svg size 760,860 font 'Helvetica,13' background rgb 'white'
set output out
set datafile separator "\t"

# One block per delay (the table separates them with two blank lines): its delay and file count
# name its lines.
stats data using 1 nooutput
blocks = STATS_blocks
array delay[blocks]
array label[blocks]
do for [i = 1:blocks] {
  stats data index (i - 1) using 1:2 nooutput
  d = STATS_min_x
  delay[i] = int(d) % 1000 ? sprintf("%d us", d) : sprintf("%g ms", d / 1000)
  label[i] = sprintf("%s per operation, %d files", delay[i], STATS_min_y)
}

set logscale x 2
set xrange [0.8:320]
set xtics ("1" 1, "2" 2, "4" 4, "8" 8, "16" 16, "32" 32, "64" 64, "128" 128, "256" 256)
set xlabel "VELDMARK\\_JOBS (files in flight; 1: one at a time)"
set grid xtics ytics mytics lc rgb '#dddddd'
set key top right box opaque
set multiplot layout 2,1 title "Veldmark on storage with a round trip per file operation" font ',15'

set logscale y 10
set format y "%g"
set ylabel "wall time (s)"
plot for [i = 1:blocks] data index (i - 1) using 3:4 with linespoints lw 2 pt 7 lc i \
       title "veldmark, ".label[i], \
     for [i = 1:blocks] data index (i - 1) using 3:5 with lines lw 1.5 dt 2 lc i \
       title "I/O floor, same N in flight, ".delay[i]

unset logscale y
set yrange [0:*]
set ylabel "veldmark / floor at the same N"
set key top left
plot for [i = 1:blocks] data index (i - 1) using 3:($4 / $5) with linespoints lw 2 pt 7 lc i \
       title label[i], \
     1 with lines lc rgb '#888888' dt 3 notitle
unset multiplot
