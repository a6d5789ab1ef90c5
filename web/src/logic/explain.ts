// Plain words for the service's failure texts: what a text means and what to do. The text
// itself stays on the page; this only adds the sentence shown under it.

const PACKAGES: Record<string, string> = {
  ping: 'iputils-ping',
  nslookup: 'bind9-dnsutils',
  ntpdig: 'ntpsec-ntpdig',
  ntpdate: 'ntpdate',
  nmcli: 'network-manager',
  'apt-cache': 'apt',
};

const RULES: [RegExp, (m: RegExpExecArray) => string][] = [
  [
    /exec: "([^"]+)": executable file not found/,
    (m) =>
      `The gateway lacks the program “${m[1]}”.${PACKAGES[m[1]] ? ` Install the package ${PACKAGES[m[1]]} on the gateway,` : ' Install it on the gateway,'} then try again.`,
  ],
  [/no NTP diagnostic tool found/, () => 'Install the package ntpsec-ntpdig (or ntpdate) on the gateway, then try again.'],
  [/^systemctl check: exit status 3/, () => 'The buffer service is not running, which means the gateway is in local mode.'],
  [/^incorrect current password/, () => 'The current password you typed is not the admin password. Nothing was changed: type it again.'],
  [/^command timed out/, () => 'The test ran longer than 8 seconds and was stopped: the host does not answer. Check the name and the network.'],
  [/^invalid host/, () => 'Use a host name or address of letters, digits, “-”, “.” and “:” only.'],
  [/^invalid NTP server/, () => 'Enter one host name or address, without blanks.'],
  [/^candidate version not found/, () => 'The package manager does not know this package: the gateway’s package sources do not offer it.'],
  [/^no candidate version for/, () => 'The package is not installed on the gateway.'],
  [/^apt-cache policy:/, () => 'The package manager could not be asked. Try again later.'],
  [/INFLUX_INSTALL_\w+ is not/, () => 'Set INFLUX_INSTALL_ORIGIN and INFLUX_INSTALL_SHA256 in the service’s settings (/etc/tarvo-gateway/webapi.env), restart it and switch again.'],
  [
    /^(stop|start|update|install) [\w ]+ failed:/,
    () => 'The switch stopped at this step. The steps before it took effect, so the gateway may be between modes: fix the cause and switch again.',
  ],
  [/^Config File "([^"]+)" Not Found/, (m) => `The settings file ${m[1]}.yaml is missing in /etc/tarvo-gateway on the gateway. Reinstall the gateway software or restore the file.`],
  [/^While parsing config:/, () => 'The settings file on the gateway is not valid YAML. Correct it on the gateway, or restore it.'],
  [/^decoding failed/, () => 'The settings file holds a value of the wrong kind (the lines below name it). Correct it on the gateway.'],
  [/^removing logs:/, () => 'The connector is removed: its settings are deleted and its service stopped; only its log file was missing.'],
  [/^(restart|start|stop|enable|disable) unit:|^exit status \d+$/, () => 'The service manager could not do it. The service’s log may tell why.'],
  [/^restart [\w.@-]+\.service:/, () => 'The setting was written, but the time service did not restart; it uses the new server from its next start.'],
  [/^no supported time sync backend/, () => 'The gateway has none of the time services this page can set (NTPsec, ntp, systemd-timesyncd).'],
  [/^nmcli /, () => 'NetworkManager refused the change; the connection keeps its settings as far as it got. Check the values and try again.'],
  [/^storage check failed/, () => 'The disk usage could not be read. Try again later.'],
  [/^rm Logs failed/, () => 'A log could not be deleted, so the gateway did not reboot. Try again.'],
  [/AxiosError/, () => 'The cloud portal refused or did not answer. Check the portal address and your portal credentials.'],
  [/^The gateway did not answer/, () => 'Check that this device still reaches the gateway over the network, then try again.'],
];

/** What the failure text means and what to do, when the page knows; undefined otherwise. */
export function explain(text: string): string | undefined {
  for (const [re, say] of RULES) {
    const m = re.exec(text);
    if (m) return say(m);
  }
  return undefined;
}
