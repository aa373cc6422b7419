# Sourced by the bench scripts: how much memory a process takes and what
# else the machine was doing while a figure was taken.

# Resident memory counts each shared page in full in every process that
# maps it; proportional memory shares it out among them, so it adds up.
rss_kib() { awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status 2>/dev/null || echo 0; }
pss_kib() { awk '/^Pss:/ { print $2; exit }' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0; }

# One line: the load averages against the cores.
machine_load() {
  local one five fifteen _
  read -r one five fifteen _ </proc/loadavg
  echo "machine load: $one / $five / $fifteen (1 / 5 / 15 min) on $(nproc) cores"
}
