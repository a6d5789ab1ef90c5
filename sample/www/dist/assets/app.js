// Stand-in for the built front end: shows that the API answers.
fetch("/api/v2/system/ping")
  .then((r) => r.text())
  .then((t) => {
    document.getElementById("app").textContent += " (API: " + t + ")";
  });
