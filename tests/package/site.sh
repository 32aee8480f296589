#!/bin/sh
# site.sh SHARE: what an operator does with the package on a fresh machine, run as root in a
# throwaway root. SHARE holds trel.deb, the settings files to put into /etc/trel, the appliance
# serial and one run-<agent>.sh per unit (its ExecStart as systemd would run it). The steps'
# outputs land in SHARE; the agents run until SHARE/stop appears (at most 5 minutes).
set -u
share=$1
cd "$share"
dpkg -i trel.deb >install.log 2>&1
echo $? >installed
[ "$(cat installed)" = 0 ] || exit 1

for unit in /usr/lib/systemd/system/trel-*.service; do
  name=${unit##*/}
  if command -v systemctl >/dev/null; then
    systemctl enable "$name" >>enable.log 2>&1
  else
    mkdir -p /etc/systemd/system/multi-user.target.wants
    ln -sf "$unit" /etc/systemd/system/multi-user.target.wants/"$name"
  fi
done
cp etc/* /etc/trel/
chmod 600 /etc/trel/*.env
chmod 644 /etc/trel/*.pem
printf %s "$(cat serial)" | install -D -m 0644 /dev/stdin /var/lib/trel/state/vorn-trel/vta/serial.txt

pids=""
for run in run-*.sh; do
  agent=${run#run-}
  agent=${agent%.sh}
  sh "$run" >"$agent.out" 2>"$agent.err" &
  pids="$pids $!"
done
echo started >started
i=0
while [ ! -e stop ] && [ $i -lt 1200 ]; do
  sleep 0.25
  i=$((i + 1))
done
kill $pids 2>/dev/null
wait

# An upgrade keeps the operator's settings; remove takes the enabled units' links; purge the rest.
dpkg -i trel.deb >upgrade.log 2>&1
echo $? >upgraded
cp /etc/trel/trel.env trel.env.after-upgrade
find /etc/systemd/system -name 'trel-*' >links-before-remove
dpkg -r trel >remove.log 2>&1
echo $? >removed
find /etc/systemd/system -name 'trel-*' >links-after-remove
dpkg -P trel >purge.log 2>&1
echo $? >purged
for path in /etc/trel /var/lib/trel; do
  if [ -e "$path" ]; then echo "$path"; fi
done >left-after-purge
echo done >done
