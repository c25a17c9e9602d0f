window.TARVIX_REACH = [
"customers",
"orders"
];
