window.TARVIX_REACH = [
"customers"
];
